# The Windows build's tests: each test program runs whole under Wine (one
# Wine start per program, not per case), without the cases that need Linux
# tools or files. Every left-out case is named here with its reason.
set(HOLVIK_WINDOWS_LEFT_OUT
)

function(holvik_windows_test target)
  list(JOIN HOLVIK_WINDOWS_LEFT_OUT ":" left_out)
  set(filter "*")
  if(left_out)
    set(filter "*-${left_out}")
  endif()
  add_test(NAME ${target} COMMAND ${target} --gtest_filter=${filter} --gtest_brief=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target} PROPERTIES TIMEOUT 1800)
endfunction()
