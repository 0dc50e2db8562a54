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
