# k7_library(<target> SOURCES ... DEPS ...): a static library of one module.
# Headers are included by their path from the repository root.
function(k7_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# k7_test(<target> LABEL <label> SOURCES ... DEPS ... [TIMEOUT s] [SERIAL]): one GoogleTest
# binary, registered test by test under CTest with the given label; SERIAL: its tests run
# while no other test does.
function(k7_test target)
  if(NOT K7_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} k7_test_main k7_test_support GTest::gtest GTest::gmock)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(WIN32)
    # Run under Wine on this machine. A folder's label: a list of labels given to the test
    # discovery below would be split into separate property arguments.
    set_property(DIRECTORY APPEND PROPERTY LABELS windows)
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} RUN_SERIAL ${A_SERIAL}
    DISCOVERY_TIMEOUT 60)
endfunction()

if(K7_TESTS)
  include(GoogleTest)
endif()
