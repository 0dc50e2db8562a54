# The configuration's check of the trust root, before anything is built: every key in
# BRANNOCK_RELEASE_KEYS (separated by ';') is an Ed25519 public key of 64 hexadecimal digits, and
# a launcher without keys names no real server unless BRANNOCK_ALLOW_UNSIGNED asks for that on
# purpose. The reserved .example names and loopback (tests, the demo) reach nobody.
#
# Included by the project after the cache entries are declared; also runs on its own, so that a
# test can show what a configuration would do without a compiler:
#   cmake -DBRANNOCK_RELEASE_KEYS=... -DBRANNOCK_ALLOW_UNSIGNED=... -DBRANNOCK_VERSION_SERVER=...
#         -DBRANNOCK_FILE_SERVER=... -P cmake/release_keys.cmake

# An empty element ("key;" or ";") is refused too: it must not leave a launcher that looks keyed
# to the configuration but trusts nothing.
foreach(key IN LISTS BRANNOCK_RELEASE_KEYS)
  if(NOT key MATCHES "^[0-9a-fA-F]+$" OR NOT key MATCHES "^................................................................$")
    message(FATAL_ERROR "BRANNOCK_RELEASE_KEYS: \"${key}\" is not a public key of 64 hexadecimal digits")
  endif()
endforeach()

# The threshold is a count of distinct keys the launcher knows: a number above them would refuse
# every release, which no operator means.
if(NOT DEFINED BRANNOCK_RELEASE_THRESHOLD OR BRANNOCK_RELEASE_THRESHOLD STREQUAL "")
  set(BRANNOCK_RELEASE_THRESHOLD 1)
endif()
if(NOT BRANNOCK_RELEASE_THRESHOLD MATCHES "^[1-9][0-9]?$")
  message(FATAL_ERROR "BRANNOCK_RELEASE_THRESHOLD: \"${BRANNOCK_RELEASE_THRESHOLD}\" is not a number of keys from 1 to 99")
endif()
set(distinct_keys)
foreach(key IN LISTS BRANNOCK_RELEASE_KEYS)
  string(TOLOWER "${key}" key)
  list(APPEND distinct_keys "${key}")
endforeach()
list(REMOVE_DUPLICATES distinct_keys)
list(LENGTH distinct_keys key_count)
if(BRANNOCK_RELEASE_THRESHOLD GREATER 1 AND BRANNOCK_RELEASE_THRESHOLD GREATER key_count)
  message(FATAL_ERROR "BRANNOCK_RELEASE_THRESHOLD: ${BRANNOCK_RELEASE_THRESHOLD} signatures asked of "
                      "${key_count} distinct keys in BRANNOCK_RELEASE_KEYS: no release could ever be taken")
endif()

if(BRANNOCK_RELEASE_KEYS STREQUAL "" AND NOT BRANNOCK_ALLOW_UNSIGNED)
  foreach(host IN ITEMS "${BRANNOCK_VERSION_SERVER}" "${BRANNOCK_FILE_SERVER}")
    # [scheme://]host[:port]: the host alone is judged, so that a path, query or fragment ending
    # in ".example" proves nothing; names are compared as DNS compares them, without regard to case.
    string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://" "" name "${host}")
    string(REGEX REPLACE "[/?#].*$" "" name "${name}")
    string(REGEX REPLACE ":[0-9]*$" "" name "${name}")
    string(TOLOWER "${name}" name)
    if(NOT name MATCHES "\\.example$" AND NOT name MATCHES "^(127\\.[0-9.]+|localhost|\\[::1\\])$")
      message(FATAL_ERROR "Server ${host} is configured without release keys: every player would run "
                          "whatever that server sends. Set BRANNOCK_RELEASE_KEYS (brannock-publish keygen), "
                          "or BRANNOCK_ALLOW_UNSIGNED=ON to build an unverified launcher on purpose.")
    endif()
  endforeach()
endif()
