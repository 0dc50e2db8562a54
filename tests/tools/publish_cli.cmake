# Runs the real brannock-publish executable (through the Windows emulator where there is one) on a
# release and an installation whose names are not ASCII, so arguments, exit codes and output are
# checked as a user's shell would see them.
# cmake -DPUBLISH=<exe> -DWORK=<dir> [-DEMULATOR=<runner>] -P publish_cli.cmake

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/发布/数据/地图 1.pak" "abc")
file(WRITE "${WORK}/发布/VERSION" "3.6.0.1\n")
file(WRITE "${WORK}/发布/.git/HEAD" "ref")
file(WRITE "${WORK}/安装/VERSION" "3.6.0.1\n")

# Windows programs under wine see the Linux root as drive Z:.
function(native_path out path)
  if(EMULATOR)
    string(REPLACE "/" "\\" path "${path}")
    set(path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(publish expected_code out_var err_var)
  set(args)
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "^/")
      native_path(arg "${arg}")
    endif()
    list(APPEND args "${arg}")
  endforeach()
  execute_process(COMMAND ${EMULATOR} "${PUBLISH}" ${args}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL expected_code)
    message(FATAL_ERROR "brannock-publish ${ARGN}: exit ${code}, expected ${expected_code}\n${out}\n${err}")
  endif()
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}:\n--- got\n${actual}\n--- expected\n${expected}")
  endif()
endfunction()

publish(0 out err build "${WORK}/发布" -o "${WORK}/list.json")
expect_equal("build prints nothing" "${out}${err}" "")
file(READ "${WORK}/list.json" list)
if(NOT list MATCHES "\"数据/地图 1.pak\"" OR list MATCHES "HEAD")
  message(FATAL_ERROR "unexpected file list:\n${list}")
endif()

publish(0 out err diff "${WORK}/list.json" "${WORK}/安装")
expect_equal("diff output" "${out}" "数据/地图 1.pak\ntotal 3\n")

file(WRITE "${WORK}/broken.json" "{\"assets\":")
publish(1 out err diff "${WORK}/broken.json" "${WORK}/安装")
expect_equal("diff of a broken list prints nothing" "${out}" "")
if(NOT err MATCHES "not a valid file list")
  message(FATAL_ERROR "unexpected error text: ${err}")
endif()

publish(2 out err build "${WORK}/缺少")
if(NOT err MATCHES "no such directory")
  message(FATAL_ERROR "unexpected error text: ${err}")
endif()

file(REMOVE_RECURSE "${WORK}")
