# The window's tests (included from tests/CMakeLists.txt for test_gui): they
# drive the real window, so they link its classes, find its catalogs beside
# the test program as the program does, and run on a private X display
# started by the test command itself.
target_link_libraries(test_gui PRIVATE holvik_gui ${CMAKE_DL_LIBS})
add_dependencies(test_gui holvik_catalogs)
add_custom_command(TARGET test_gui POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/gui/locale $<TARGET_FILE_DIR:test_gui>/locale)

# The English tests in three shares and the German ones, each on a display
# of its own, started before the other tests: they take the longest, and
# mostly wait for the window and the card.
set(gui_shares 3)
math(EXPR last_share "${gui_shares} - 1")
foreach(share RANGE ${last_share})
  math(EXPR share_number "${share} + 1")
  add_test(NAME test_gui_english_${share_number}of${gui_shares}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/run_under_xvfb.sh $<TARGET_FILE:test_gui>
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(test_gui_english_${share_number}of${gui_shares} PROPERTIES TIMEOUT 900 COST 1000
    ENVIRONMENT "HOLVIK_SCREENSHOT_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${gui_shares};GTEST_SHARD_INDEX=${share}")
endforeach()
add_test(NAME test_gui_german
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/run_under_xvfb.sh --german $<TARGET_FILE:test_gui>
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(test_gui_german PROPERTIES TIMEOUT 900 COST 1000
  ENVIRONMENT "HOLVIK_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}")

# The catalogs: the template matches the sources, German translates all of it.
add_test(NAME gui_catalogs COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/check_catalogs.sh)
