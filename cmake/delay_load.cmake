# Windows resolves a program's imports before its first instruction runs, so before
# platform::prepareProcess can confine DLL loading to the system folder. An import that is not a
# known system DLL (the loader maps those from the system folder whatever the search order) is
# looked up in the executable's directory first, where a planted copy would run with the
# launcher's rights. Such imports are delay-loaded instead: the first call loads the DLL, and by
# then loading is confined to the system folder.
#
# brannock_delay_import(<name>) makes the target brannock_delay_<name>: a delay-import library for
# <name>.dll with every export the MinGW import library lib<name>.a lists (dlltool builds it from a
# .def written at configure time; mingw-w64's libmingwex supplies the loader helper).
function(brannock_delay_import name)
  if(TARGET brannock_delay_${name})
    return()
  endif()
  get_filename_component(_tools "${CMAKE_CXX_COMPILER}" DIRECTORY)
  string(REGEX REPLACE "-g\\+\\+(-posix)?$" "" _prefix "${CMAKE_CXX_COMPILER}")
  find_program(BRANNOCK_DLLTOOL NAMES ${_prefix}-dlltool ${BRANNOCK_MINGW_TRIPLET}-dlltool HINTS ${_tools} REQUIRED)
  find_library(_import_${name} NAMES lib${name}.a REQUIRED)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${_import_${name}}
                  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _failed ERROR_QUIET)
  if(_failed)
    message(FATAL_ERROR "can't read the exports of ${_import_${name}}")
  endif()
  # x86-64: "I __imp_Name"; i686: "I __imp__Name@8" (stdcall) or "I __imp__Name".
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    string(REGEX MATCHALL " I __imp__[^\n]+" _imports "${_symbols}")
    set(_strip " I __imp__")
    set(_machine i386)
    set(_kill_at -k)
  else()
    string(REGEX MATCHALL " I __imp_[^\n]+" _imports "${_symbols}")
    set(_strip " I __imp_")
    set(_machine i386:x86-64)
    set(_kill_at)
  endif()
  set(_def "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(_import IN LISTS _imports)
    string(REPLACE "${_strip}" "" _export "${_import}")
    string(APPEND _def "${_export}\n")
  endforeach()
  set(_dir ${CMAKE_BINARY_DIR}/delay_load)
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${_dir}/${name}.def "${_def}")
  execute_process(COMMAND ${BRANNOCK_DLLTOOL} -m ${_machine} ${_kill_at} --input-def ${_dir}/${name}.def
                          --dllname ${name}.dll --output-delaylib ${_dir}/lib${name}_delay.a
                  RESULT_VARIABLE _failed ERROR_VARIABLE _errors)
  if(_failed)
    message(FATAL_ERROR "dlltool could not make the delay-import library of ${name}.dll: ${_errors}")
  endif()
  add_library(brannock_delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(brannock_delay_${name} PROPERTIES IMPORTED_LOCATION ${_dir}/lib${name}_delay.a)
endfunction()

# The DLLs of ours and of libcurl that Windows does not pin to the system folder.
set(BRANNOCK_DELAY_LOADED crypt32 bcrypt winmm windowscodecs)

# A link library name, delay-loaded when it is one of BRANNOCK_DELAY_LOADED.
function(brannock_delay_loaded out name)
  if(WIN32 AND name IN_LIST BRANNOCK_DELAY_LOADED)
    brannock_delay_import(${name})
    set(${out} brannock_delay_${name} PARENT_SCOPE)
  else()
    set(${out} ${name} PARENT_SCOPE)
  endif()
endfunction()
