# What the configuration says to each combination of server names, release keys and
# BRANNOCK_ALLOW_UNSIGNED: the check module runs in script mode exactly as the project includes it,
# without a compiler, one process per case.
# cmake -DMODULE=<cmake/release_keys.cmake> -P release_keys_check.cmake

set(key_a "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29")
set(key_b "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A")

set(failures "")
# check(<PASS|FAIL> <why> [VERSION host] [FILE host] [KEYS k1,k2...] [ALLOW ON] [THRESHOLD k] [SAYS text])
# KEYS takes "," in place of the list's ";" so that a case stays one argument here.
function(check expected why)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "VERSION;FILE;KEYS;ALLOW;THRESHOLD;SAYS" "")
  if(NOT DEFINED arg_VERSION)
    set(arg_VERSION "versions.ambergrove.example")
  endif()
  if(NOT DEFINED arg_FILE)
    set(arg_FILE "files.ambergrove.example")
  endif()
  if(NOT DEFINED arg_ALLOW)
    set(arg_ALLOW OFF)
  endif()
  if(NOT DEFINED arg_THRESHOLD)
    set(arg_THRESHOLD 1)
  endif()
  string(REPLACE "," ";" keys "${arg_KEYS}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DBRANNOCK_RELEASE_KEYS=${keys}" "-DBRANNOCK_ALLOW_UNSIGNED=${arg_ALLOW}"
                          "-DBRANNOCK_RELEASE_THRESHOLD=${arg_THRESHOLD}"
                          "-DBRANNOCK_VERSION_SERVER=${arg_VERSION}" "-DBRANNOCK_FILE_SERVER=${arg_FILE}"
                          -P "${MODULE}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(problem "")
  if(expected STREQUAL "PASS" AND NOT code EQUAL 0)
    set(problem "refused")
  elseif(expected STREQUAL "FAIL" AND code EQUAL 0)
    set(problem "accepted")
  elseif(DEFINED arg_SAYS)
    # The message is wrapped to the terminal's width: compare it with its blanks folded.
    string(REGEX REPLACE "[ \n]+" " " said "${err}")
    string(FIND "${said}" "${arg_SAYS}" at)
    if(at LESS 0)
      set(problem "does not say \"${arg_SAYS}\"")
    endif()
  endif()
  if(problem)
    set(failures "${failures}\n${why}: ${problem} (exit ${code})\n${err}" PARENT_SCOPE)
  endif()
endfunction()

set(without "configured without release keys")
set(malformed "is not a public key of 64 hexadecimal digits")

# Names that reach nobody need no keys.
check(PASS "the reserved .example defaults")
check(PASS "loopback with ports, as tests and the demo use" VERSION 127.0.0.1:8080 FILE localhost:80)
check(PASS "IPv6 loopback" VERSION [::1]:8080 FILE 127.1.2.3)
check(PASS "a reserved name in capitals" VERSION VERSIONS.AMBERGROVE.EXAMPLE FILE Files.Example:81)
check(PASS "with a scheme" VERSION https://127.0.0.1:8443 FILE http://files.ambergrove.example/)

# A real name without keys stops the configuration, whichever of the two it is.
check(FAIL "a real version server" VERSION versions.ambergrove.com SAYS "versions.ambergrove.com is ${without}")
check(FAIL "a real file server" FILE files.ambergrove.com:8080 SAYS "files.ambergrove.com:8080 is ${without}")
check(FAIL "a name that only begins like a reserved one" FILE files.example.com SAYS "${without}")
check(FAIL "a name that only begins like loopback" FILE 127.0.0.1.nip.io SAYS "${without}")
check(FAIL "a host under localhost's name" VERSION localhost.ambergrove.com SAYS "${without}")
check(FAIL "a real name with a scheme" VERSION https://versions.ambergrove.com:443 SAYS "${without}")
check(FAIL "a path that ends like a reserved name" FILE http://files.ambergrove.com/mirror.example SAYS "${without}")
check(FAIL "a reserved name as the user before a real host" FILE http://x.example@files.ambergrove.com SAYS "${without}")
check(FAIL "a fragment that ends like a reserved name" FILE "files.ambergrove.com#.example" SAYS "${without}")
check(FAIL "unverified on purpose needs ON, not any text" VERSION versions.ambergrove.com ALLOW NO SAYS "${without}")

# Asked for on purpose, or with keys, real names are fine.
check(PASS "real names, unverified on purpose" VERSION versions.ambergrove.com FILE files.ambergrove.com ALLOW ON)
check(PASS "real names with a key" VERSION versions.ambergrove.com FILE files.ambergrove.com KEYS ${key_a})
check(PASS "two keys for a rotation, either case" VERSION versions.ambergrove.com KEYS ${key_a},${key_b})

# A key that is not one is refused, keys or servers whatever else says.
string(SUBSTRING "${key_a}" 1 -1 short)
check(FAIL "63 digits" KEYS ${short} SAYS "\"${short}\" ${malformed}")
check(FAIL "65 digits" KEYS ${key_a}0 SAYS "${malformed}")
check(FAIL "a letter that is no digit" KEYS g${short} SAYS "${malformed}")
check(FAIL "a blank around a key" KEYS " ${key_a}" SAYS "${malformed}")
check(FAIL "keys separated by a blank" KEYS "${key_a} ${key_b}" SAYS "${malformed}")
check(FAIL "a good key and an empty one" KEYS ${key_a}, SAYS "\"\" ${malformed}")
check(FAIL "separators only" KEYS "," VERSION versions.ambergrove.com SAYS "${malformed}")
check(FAIL "a malformed key, unverified on purpose" KEYS ${short} ALLOW ON SAYS "${malformed}")

# A threshold asks for that many distinct keys; more than the build knows would refuse everything.
set(threshold_says "no release could ever be taken")
check(PASS "two of two keys" VERSION versions.ambergrove.com KEYS ${key_a},${key_b} THRESHOLD 2)
check(FAIL "two of one key" VERSION versions.ambergrove.com KEYS ${key_a} THRESHOLD 2 SAYS "${threshold_says}")
check(FAIL "one key twice in two cases counts once" KEYS ${key_b},d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
      THRESHOLD 2 SAYS "${threshold_says}")
check(FAIL "a threshold without keys" THRESHOLD 2 SAYS "${threshold_says}")
check(FAIL "zero" KEYS ${key_a} THRESHOLD 0 SAYS "is not a number of keys")
check(FAIL "not a number" KEYS ${key_a} THRESHOLD two SAYS "is not a number of keys")

if(failures)
  message(FATAL_ERROR "The release key check answered wrongly:${failures}")
endif()
