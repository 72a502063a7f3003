# Sources are collected per folder, so adding a file to a module needs no edit
# here; CONFIGURE_DEPENDS makes the build notice new and removed files.

# brellix_add_module(<target> <dir> INCLUDE <root> [EXCLUDE <regex>] [DEPS ...])
function(brellix_add_module target dir)
  cmake_parse_arguments(ARG "" "EXCLUDE;INCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  if(ARG_EXCLUDE)
    list(FILTER _sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_link_libraries(${target} PRIVATE brellix_warnings PUBLIC ${ARG_DEPS})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE})
  else()
    # A module whose sources have not landed yet: headers only.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_include_directories(${target} INTERFACE ${ARG_INCLUDE})
  endif()
endfunction()

# brellix_add_test_area(<area> <dir> [DEPS ...]): one GoogleTest executable
# per test folder, its cases discovered when CTest runs.
function(brellix_add_test_area area dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  set(_target brellix-test-${area})
  add_executable(${_target} ${_sources})
  target_link_libraries(${_target} PRIVATE brellix_warnings brellix_testkit ${ARG_DEPS}
                        GTest::gmock GTest::gtest GTest::gtest_main)
  target_precompile_headers(${_target} REUSE_FROM brellix_testkit_pch)
  # Listing the cases takes a fraction of a second, but a sanitizer build on
  # a loaded machine can wait for the processor longer than the default 5 s.
  gtest_discover_tests(${_target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${area}."
    PROPERTIES LABELS "${area}" TIMEOUT 120)
endfunction()
