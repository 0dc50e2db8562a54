# A program of ours imports no DLL that is loaded at run time from the system folder instead:
# an import is looked up in the executable's directory first, where a planted dbghelp.dll (or
# Cryptdll.dll, NetApi32.dll) would be loaded in its place.
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<program.exe> -P system_dlls_only.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not read the imports of ${PROGRAM}")
endif()
string(TOLOWER "${headers}" headers)
foreach(dll dbghelp.dll cryptdll.dll netapi32.dll)
  if(headers MATCHES "dll name: ${dll}")
    message(FATAL_ERROR "${PROGRAM} imports ${dll}")
  endif()
endforeach()
if(NOT headers MATCHES "dll name: kernel32.dll")
  message(FATAL_ERROR "no import table read from ${PROGRAM}")
endif()
