# Warnings are errors in our own targets; third-party headers come in as system includes.
function(halvern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    # g++ 12 at -O2/-O3 reports false maybe-uninitialized inside std::variant.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()

# A QtTest executable registered with ctest; GLib keeps its pooled threads parked in every test.
function(halvern_test name)
  add_executable(${name} ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/common/steady_threads.cpp)
  halvern_warnings(${name})
  target_link_libraries(${name} PRIVATE halvern_testing)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HALVERN_MEDIA_SOURCE=test;GST_AUDIOSINK=fakesink"
    TIMEOUT 300)
endfunction()
