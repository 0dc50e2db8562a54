# Third-party libraries. Linux takes Debian's packages; the MinGW lanes take the static builds that
# scripts/build-mingw-deps leaves in the dependency cache (see the toolchain files).
find_package(Threads REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(rapidjson INTERFACE IMPORTED)
set_target_properties(rapidjson PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${RAPIDJSON_INCLUDE_DIR}")

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

if(BRANNOCK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# libsodium verifies (and the publisher makes) the Ed25519 signatures of releases. MinGW links the
# static build from the dependency cache, whose header must then not ask for a DLL import.
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
if(WIN32)
  find_library(SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
else()
  find_library(SODIUM_LIBRARY NAMES sodium REQUIRED)
endif()
add_library(sodium UNKNOWN IMPORTED)
set_target_properties(sodium PROPERTIES IMPORTED_LOCATION "${SODIUM_LIBRARY}"
                                        INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIR}")
if(WIN32)
  set_target_properties(sodium PROPERTIES INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
endif()

# Windows: system DLLs that the loader does not pin to the system folder are delay-loaded.
include(${CMAKE_CURRENT_LIST_DIR}/delay_load.cmake)
