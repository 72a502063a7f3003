# In the default tree the server's code compiles with a section per function,
# so that the program's link can lay its functions out in the order of
# server/code-order.txt (server/CMakeLists.txt). The sanitizer trees keep one
# section per unit: their layout does not matter.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT BRELLIX_SANITIZE AND NOT BRELLIX_TSAN)
  set(BRELLIX_LAYOUT_FLAGS -ffunction-sections)
else()
  set(BRELLIX_LAYOUT_FLAGS "")
endif()

# Sources are collected per folder, so adding a file to a module needs no edit
# here; CONFIGURE_DEPENDS makes the build notice new and removed files.

# brellix_folder_sources(<out-var> <dir-or-file> <root> <exclude-regex>): the
# sources of one folder of a layer (or its one file) outside the excluded
# ones. With BRELLIX_UNITY_SERVER they compile several to a unit, as the
# tests' do (brellix_unity_sources below), each folder's units apart and named
# after the folder, so that a folder's units stay the same whichever library
# it is built into; a source listed in BRELLIX_UNITY_ALONE (one with compile
# flags of its own, which a unit would drop) and every C source compile alone.
# A folder listed in BRELLIX_SIZE_FOLDERS compiles at -Os in the default tree.
function(brellix_folder_sources out dir root exclude)
  if(IS_DIRECTORY ${dir})
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  else()
    set(_sources ${dir})
  endif()
  if(exclude)
    list(FILTER _sources EXCLUDE REGEX "${exclude}")
  endif()
  if(_sources AND BRELLIX_UNITY_SERVER)
    set(_alone ${_sources})
    list(FILTER _alone INCLUDE REGEX "\\.c$")
    foreach(_source IN LISTS BRELLIX_UNITY_ALONE)
      if(_source IN_LIST _sources)
        list(APPEND _alone ${_source})
      endif()
    endforeach()
    set(_grouped ${_sources})
    if(_alone)
      list(REMOVE_ITEM _grouped ${_alone})
    endif()
    if(_grouped)
      # The units' prefix: the folder below its root, brellix_links_store.
      file(RELATIVE_PATH _folder ${root} ${dir})
      string(MAKE_C_IDENTIFIER "brellix_${_folder}" _prefix)
      brellix_unity_sources(_grouped ${_prefix} ${_grouped})
    endif()
    set(_sources ${_grouped} ${_alone})
  endif()
  if(_sources AND IS_DIRECTORY ${dir} AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo"
     AND NOT BRELLIX_SANITIZE AND NOT BRELLIX_TSAN)
    file(RELATIVE_PATH _folder ${root} ${dir})
    if(_folder IN_LIST BRELLIX_SIZE_FOLDERS)
      set_property(SOURCE ${_sources} APPEND PROPERTY COMPILE_OPTIONS -Os)
    endif()
  endif()
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()

# Test code is compiled for a fast build rather than fast code: -Og keeps the
# line tables and costs about a quarter less than -O2, and the cases run no
# slower than their timeouts allow. The server's own objects keep the build
# type's flags. brellix_test_flags(<target>) sets them on a test target; the
# shared precompiled header gets the same, as GCC requires.
function(brellix_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
endfunction()

# brellix_unity_sources(<out-var> <prefix> <sources>...): the sources of one
# test executable compiled several to a unit. The sources of a test folder
# parse the same headers and instantiate the same templates; eight of them as
# one unit take about a quarter of the CPU time they take apart.
#
# Sources of one unit share one scope: a name a source declares at namespace
# scope (an anonymous-namespace helper, a constant, a macro) is seen by the
# sources after it. scripts/unity-groups puts two sources in one unit only
# when neither names what the other declares, at most BRELLIX_UNITY_SIZE to a
# unit. The groups are read from the sources' text, so any edit of a source
# configures afresh. A unit is written to <build>/unity/<prefix>_<n>.cpp and
# names its sources by their path from the unit's own folder, so that a clone
# at another path (its build tree in the same place below it) compiles the
# same text and hits the compiler cache; it is rewritten only when its text
# changes. The out-var gets the units and the sources, which stay listed but
# are compiled only through their unit.
function(brellix_unity_sources out prefix)
  execute_process(
    COMMAND ${BRELLIX_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/unity-groups --size ${BRELLIX_UNITY_SIZE} ${ARGN}
    OUTPUT_VARIABLE _lines RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "scripts/unity-groups failed for ${prefix}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/scripts/unity-groups)
  string(REPLACE "\n" ";" _lines "${_lines}")
  set(_groups "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([0-9]+)\t(.+)$")
      set(_group ${CMAKE_MATCH_1})
      file(RELATIVE_PATH _relative ${CMAKE_BINARY_DIR}/unity ${CMAKE_MATCH_2})
      if(NOT DEFINED _text_${_group})
        list(APPEND _groups ${_group})
        set(_text_${_group} "// One unity unit of ${prefix}, written by cmake/targets.cmake.\n")
      endif()
      string(APPEND _text_${_group} "#include \"${_relative}\"\n")
    endif()
  endforeach()
  set(_units "")
  foreach(_group IN LISTS _groups)
    set(_unit ${CMAKE_BINARY_DIR}/unity/${prefix}_${_group}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text_${_group}}" @ONLY)
    list(APPEND _units ${_unit})
  endforeach()
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${_units} ${ARGN} PARENT_SCOPE)
endfunction()

# brellix_unity_target(<target>): a target built from unity units. A unit
# finds its sources beside itself (by their path from its folder), so the
# target searches no folder more than its sources compiled alone would, and
# no header of the tree resolves differently. No folder that holds sources
# may be searched as a system folder (-isystem, -idirafter): GCC reports no
# warning at all in a file found there, so the warnings, errors here, would
# bind none of the code compiled through units. GCC does not warn of a type
# whose member uses an anonymous namespace of the main file; in a unit each
# source is an included file, and the warning (meant for headers included by
# several units) would name every test's own fixtures.
function(brellix_unity_target target)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE brellix_unity)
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
  brellix_add_test_executable(${area} SOURCES ${_sources} DEPS ${ARG_DEPS})
endfunction()

# brellix_add_test_executable(<area> SOURCES <sources>... [DEPS ...]): the
# GoogleTest executable brellix-test-<area> of the given sources, its cases
# named and labelled "<area>".
function(brellix_add_test_executable area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(_sources ${ARG_SOURCES})
  set(_target brellix-test-${area})
  # Besides the libraries given, the test links every row of the module
  # table whose headers its sources (and the test headers they include) use,
  # read afresh whenever a source changes.
  execute_process(
    COMMAND ${BRELLIX_PYTHON3} ${BRELLIX_SOURCE_ROOT}/scripts/layer_table.py --root ${BRELLIX_SOURCE_ROOT}
            --included-by ${_sources}
    OUTPUT_VARIABLE _included ERROR_VARIABLE _errors RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${_errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sources})
  if(BRELLIX_UNITY_TESTS)
    brellix_unity_sources(_sources ${area} ${_sources})
  endif()
  add_executable(${_target} ${_sources})
  brellix_test_flags(${_target})
  if(BRELLIX_UNITY_TESTS)
    brellix_unity_target(${_target})
  endif()
  target_link_libraries(${_target} PRIVATE brellix_warnings brellix_testkit ${ARG_DEPS} ${_included}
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

# The layer table (cmake/layers.txt), read once through scripts/layer_table.py,
# which refuses a table with a cycle or a folder in no row or in two.
# BRELLIX_LAYER_ROWS lists the rows low to high; for each row
# BRELLIX_LAYER_<row>_TARGET is its library (or "program"), _SECTION "common"
# or "server", _DEPS the libraries it links, _FOLDERS its folders low to high.
# For each folder, <id> being its path with "/" as "_" (links_store):
# BRELLIX_FOLDER_<id>_TARGET is the library it is built into and _INNER its
# sub-folders that are entries of their own.
get_filename_component(BRELLIX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
function(brellix_read_layer_table)
  if(NOT BRELLIX_PYTHON3)
    find_program(BRELLIX_PYTHON3 python3 HINTS /usr/bin REQUIRED)
  endif()
  execute_process(
    COMMAND ${BRELLIX_PYTHON3} ${BRELLIX_SOURCE_ROOT}/scripts/layer_table.py --cmake --root ${BRELLIX_SOURCE_ROOT}
    OUTPUT_VARIABLE _lines ERROR_VARIABLE _errors RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${_errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${BRELLIX_SOURCE_ROOT}/cmake/layers.txt ${BRELLIX_SOURCE_ROOT}/scripts/layer_table.py)
  string(REPLACE "\n" ";" _lines "${_lines}")
  set(_rows "")
  foreach(_line IN LISTS _lines)
    if(_line STREQUAL "")
      continue()
    endif()
    # Empty fields would vanish from a CMake list: read them by position.
    if(_line MATCHES "^row\\|([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)$")
      set(_row ${CMAKE_MATCH_1})
      string(REPLACE "," ";" _deps "${CMAKE_MATCH_4}")
      list(APPEND _rows ${_row})
      set(BRELLIX_LAYER_${_row}_SECTION ${CMAKE_MATCH_2} PARENT_SCOPE)
      set(BRELLIX_LAYER_${_row}_TARGET ${CMAKE_MATCH_3} PARENT_SCOPE)
      set(BRELLIX_LAYER_${_row}_DEPS "${_deps}" PARENT_SCOPE)
      set(BRELLIX_LAYER_${_row}_TARGET ${CMAKE_MATCH_3})
      set(_folders_${_row} "")
    elseif(_line MATCHES "^folder\\|([^|]*)\\|([^|]*)\\|([^|]*)$")
      set(_row ${CMAKE_MATCH_1})
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" _id)
      string(REPLACE "," ";" _inner "${CMAKE_MATCH_3}")
      list(APPEND _folders_${_row} ${CMAKE_MATCH_2})
      set(BRELLIX_FOLDER_${_id}_TARGET ${BRELLIX_LAYER_${_row}_TARGET} PARENT_SCOPE)
      set(BRELLIX_FOLDER_${_id}_INNER "${_inner}" PARENT_SCOPE)
    else()
      message(FATAL_ERROR "scripts/layer_table.py: unexpected line \"${_line}\"")
    endif()
  endforeach()
  foreach(_row IN LISTS _rows)
    set(BRELLIX_LAYER_${_row}_FOLDERS "${_folders_${_row}}" PARENT_SCOPE)
  endforeach()
  set(BRELLIX_LAYER_ROWS ${_rows} PARENT_SCOPE)
endfunction()
brellix_read_layer_table()

# brellix_add_row(<row> <root> [EXCLUDE <regex>] [DEPS ...]): the library of
# one row of the layer table, built from the sources of its folders below
# <root> (each without its sub-folders that are entries of their own),
# linked to the rows the table names and to the given outside libraries.
# Its headers are included from <root>.
function(brellix_add_row row root)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  if(NOT DEFINED BRELLIX_LAYER_${row}_TARGET)
    message(FATAL_ERROR "${row} is no row of cmake/layers.txt")
  endif()
  set(_target ${BRELLIX_LAYER_${row}_TARGET})
  set(_all "")
  foreach(_folder IN LISTS BRELLIX_LAYER_${row}_FOLDERS)
    set(_exclude "${ARG_EXCLUDE}")
    string(MAKE_C_IDENTIFIER "${_folder}" _id)
    foreach(_inner IN LISTS BRELLIX_FOLDER_${_id}_INNER)
      string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _quoted "${root}/${_folder}/${_inner}/")
      if(_exclude)
        string(APPEND _exclude "|")
      endif()
      string(APPEND _exclude "^${_quoted}")
    endforeach()
    brellix_folder_sources(_sources ${root}/${_folder} ${root} "${_exclude}")
    list(APPEND _all ${_sources})
  endforeach()
  if(_all)
    add_library(${_target} STATIC ${_all})
    if(BRELLIX_UNITY_SERVER)
      brellix_unity_target(${_target})
    endif()
    target_link_libraries(${_target} PRIVATE brellix_warnings PUBLIC ${BRELLIX_LAYER_${row}_DEPS} ${ARG_DEPS})
    target_compile_options(${_target} PRIVATE ${BRELLIX_LAYOUT_FLAGS})
    target_include_directories(${_target} PUBLIC ${root})
  else()
    # A layer whose sources have not landed yet: headers only.
    add_library(${_target} INTERFACE)
    target_link_libraries(${_target} INTERFACE ${BRELLIX_LAYER_${row}_DEPS} ${ARG_DEPS})
    target_include_directories(${_target} INTERFACE ${root})
  endif()
endfunction()
