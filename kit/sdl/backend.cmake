# The SDL2 backend (Linux): SDL2 for the window and its events, SDL2_image for the skin's PNG and
# GIF pictures, SDL2_ttf for label text, and Xlib for what SDL leaves out (finding a compositor and
# its 32-bit visual, naming the window's class, a message box that draws Chinese).
find_package(SDL2 CONFIG REQUIRED)
find_package(SDL2_image CONFIG REQUIRED)
find_package(SDL2_ttf CONFIG REQUIRED)
find_package(X11 REQUIRED)
target_sources(brannock_kit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sdl_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_fonts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/font_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_message_box.cpp)
target_link_libraries(brannock_kit PRIVATE SDL2::SDL2 SDL2_image::SDL2_image SDL2_ttf::SDL2_ttf X11::X11)
