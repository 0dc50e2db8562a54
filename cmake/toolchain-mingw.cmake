# Shared part of the two MinGW-w64 toolchains; BRANNOCK_MINGW_TRIPLET is set by the including file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${BRANNOCK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRANNOCK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRANNOCK_MINGW_TRIPLET}-windres)

if(DEFINED ENV{BRANNOCK_DEPS})
  set(_deps "$ENV{BRANNOCK_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_deps "$ENV{XDG_CACHE_HOME}/brannock-deps")
else()
  set(_deps "$ENV{HOME}/.cache/brannock-deps")
endif()
set(BRANNOCK_DEPS_PREFIX "${_deps}/${BRANNOCK_MINGW_TRIPLET}" CACHE PATH "MinGW dependency prefix")

set(CMAKE_FIND_ROOT_PATH /usr/${BRANNOCK_MINGW_TRIPLET} ${BRANNOCK_DEPS_PREFIX})
set(CMAKE_PREFIX_PATH ${BRANNOCK_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: nothing of the compiler's run time has to travel beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
