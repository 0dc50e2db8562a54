# Our own code builds warning-free; third-party headers come in as system includes and are exempt.
add_library(brannock_warnings INTERFACE)
target_compile_options(brannock_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat=2 -Werror)
