# The layered-window backend (Windows): WIC decodes the images, GDI+ draws the texts.
target_sources(brannock_kit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gdiplus_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gif_composer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wic_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_backend.cpp)
brannock_delay_loaded(windowscodecs_import windowscodecs)
target_link_libraries(brannock_kit PRIVATE gdiplus ${windowscodecs_import} ole32 gdi32 user32)
