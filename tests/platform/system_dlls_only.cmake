# A program of ours imports, when it is loaded, only DLLs that Windows maps from the system folder
# whatever the search order (known DLLs). Imports are resolved before the program can confine where
# DLLs come from (platform::prepareProcess), and any other DLL would first be looked for in the
# executable's directory, where a planted copy would run with the program's rights. The others are
# delay-loaded (cmake/delay_load.cmake) or loaded by name from the system folder (dbghelp.dll,
# Cryptdll.dll, NetApi32.dll).
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<program.exe> -P system_dlls_only.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not read the imports of ${PROGRAM}")
endif()
string(TOLOWER "${headers}" headers)
if(NOT headers MATCHES "dll name: kernel32.dll")
  message(FATAL_ERROR "no import table read from ${PROGRAM}")
endif()
set(known_dlls advapi32.dll comdlg32.dll gdi32.dll gdiplus.dll imm32.dll kernel32.dll msvcrt.dll ole32.dll
               oleaut32.dll psapi.dll rpcrt4.dll setupapi.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll)
string(REGEX MATCHALL "dll name: [^\n\r]+" imports "${headers}")
foreach(import IN LISTS imports)
  string(REPLACE "dll name: " "" dll "${import}")
  string(STRIP "${dll}" dll)
  if(NOT dll IN_LIST known_dlls)
    message(FATAL_ERROR "${PROGRAM} imports ${dll} when it is loaded: delay-load it or load it from the system folder")
  endif()
endforeach()
