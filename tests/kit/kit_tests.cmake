# The neutral kit on the headless backend: skins, layout and the frames they compose, with a skin
# and pictures of the tests' own carried as the launcher carries its own (module resources on
# Windows, the embedded table elsewhere).
brannock_test(kit_tests ${CMAKE_CURRENT_LIST_DIR}/message_loop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/skin_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/compose_test.cpp ${CMAKE_CURRENT_LIST_DIR}/painting_backend.cpp)
target_link_libraries(kit_tests PRIVATE brannock_kit)

set(kit_test_data ${CMAKE_CURRENT_LIST_DIR}/data)
set(kit_test_files ${kit_test_data}/window_skin.xml ${kit_test_data}/blue_6x6.txt ${kit_test_data}/half_red_2x2.txt
                   ${kit_test_data}/pattern_3x2.txt ${kit_test_data}/not_a_picture.txt)
if(WIN32)
  target_sources(kit_tests PRIVATE ${kit_test_data}/kit_test.rc)
  set_source_files_properties(${kit_test_data}/kit_test.rc PROPERTIES OBJECT_DEPENDS "${kit_test_files}")
else()
  set(kit_test_embedded ${CMAKE_CURRENT_BINARY_DIR}/kit_test_resources.cpp)
  set(kit_test_entries "XML:9:${kit_test_data}/window_skin.xml" "IMG:901:${kit_test_data}/blue_6x6.txt"
                       "IMG:902:${kit_test_data}/half_red_2x2.txt" "IMG:903:${kit_test_data}/pattern_3x2.txt"
                       "IMG:904:${kit_test_data}/not_a_picture.txt")
  list(JOIN kit_test_entries "|" kit_test_joined)
  add_custom_command(OUTPUT ${kit_test_embedded}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${kit_test_embedded} "-DENTRIES=${kit_test_joined}"
            -P ${PROJECT_SOURCE_DIR}/res/embed.cmake
    DEPENDS ${kit_test_files} ${PROJECT_SOURCE_DIR}/res/embed.cmake
    COMMENT "Embedding the kit tests' skin and pictures" VERBATIM)
  target_sources(kit_tests PRIVATE ${kit_test_embedded})
endif()
