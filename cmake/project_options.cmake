# Shared compile settings, applied per target (never globally).

# Warnings are errors where FW_WERROR is on (the test build). g++ 12 reports
# designated initializers that leave members to their defaults, which is how our
# option records are meant to be filled, so that one is off.
option(FW_WERROR "Treat warnings in our own code as errors" OFF)
add_library(ferrowisp_warnings INTERFACE)
target_compile_options(ferrowisp_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers
                                                    $<$<BOOL:${FW_WERROR}>:-Werror>)

# Sanitizers apply to every target of ours and to the link; carried as an interface target.
add_library(ferrowisp_sanitize INTERFACE)
if(FW_FUZZ)
  # libstdc++ 12 hides <expected> from clang, whose feature macro lags its support.
  target_compile_options(ferrowisp_sanitize INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
  target_link_options(ferrowisp_sanitize INTERFACE -fsanitize=address,undefined)
elseif(FW_SANITIZE)
  target_compile_options(ferrowisp_sanitize INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ferrowisp_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# The test build links a few hundred programs against large sanitized libraries:
# lld links each in about a third of the CPU time of the default linker (and a
# large library in a fifth of the wall time), so it links ours where it is installed.
find_program(FW_LLD NAMES ld.lld)
option(FW_USE_LLD "Link our libraries and programs with lld where it is installed" ON)

# Every library and program of ours calls this.
function(fw_target name)
  target_compile_features(${name} PUBLIC cxx_std_23)
  target_link_libraries(${name} PRIVATE ferrowisp_warnings)
  target_link_libraries(${name} PUBLIC ferrowisp_sanitize)
  if(FW_USE_LLD AND FW_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# With FW_UNITY_BUILD each library compiles its sources in batches of eight, one
# compiler run a batch: the headers that every file of a library includes (Asio,
# Boost.JSON, fmt) are parsed and their templates generated once a batch instead of
# once a file, about a third less compile time. It is off by default, like
# FW_TEST_PCH, because a batch hides an include that one of its files leans on
# without making it; ./test turns it on for the fresh build it configures.
# Names that several files of one library define for themselves in their anonymous
# namespaces (the log target k_target of most files, k_log_target, the generated
# tables' k_bytes, and a library's OWN_NAMES) are made each file's own in a batch.
# GCC reports a coroutine frame of a file included by the batch as a header's type
# that uses an anonymous namespace, which is what a batch is made of, so that
# warning is off there.
option(FW_UNITY_BUILD "Compile each library's sources in batches" OFF)
function(fw_unity_build name)
  if(NOT FW_UNITY_BUILD)
    return()
  endif()
  set(_before "#ifndef FW_UNITY_NAME\n#define FW_UNITY_JOIN(a, b) a##_##b\n#define FW_UNITY_NAME(a, b) FW_UNITY_JOIN(a, b)\n#endif")
  set(_after "")
  foreach(_own k_target k_log_target k_bytes ${ARGN})
    string(APPEND _before "\n#define ${_own} FW_UNITY_NAME(${_own}, FW_UNITY_ID)")
    string(APPEND _after "#undef ${_own}\n")
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8 UNITY_BUILD_UNIQUE_ID FW_UNITY_ID
                                           UNITY_BUILD_CODE_BEFORE_INCLUDE "${_before}"
                                           UNITY_BUILD_CODE_AFTER_INCLUDE "${_after}")
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# A library folder. Engine libraries keep public headers in include/ and sources in
# src/; application libraries (src/core, ...) are flat and included as "core/x.hpp".
# Sources are globbed so that parallel work on one library never collides in this file.
# FOLDERS lists the sub-folders of a flat library whose sources are its own too
# (detail/ always is). OWN_NAMES lists further names that several of its files
# define for themselves (see FW_UNITY_BUILD).
function(fw_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;OWN_NAMES;FOLDERS" ${ARGN})
  if(FW_SHARED_LIBS)
    set(_kind SHARED)
  else()
    set(_kind STATIC)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    add_library(${name} ${_kind} ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  else()
    set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
    foreach(_folder ${ARG_FOLDERS})
      list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${_folder}/*.cpp)
    endforeach()
    file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
    add_library(${name} ${_kind} ${_srcs})
    get_filename_component(_parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${name} PUBLIC ${_parent})
  endif()
  fw_target(${name})
  fw_unity_build(${name} ${ARG_OWN_NAMES})
  if(ARG_PUBLIC_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# Every test program parses gtest and much of the standard library before its own
# lines, so with FW_TEST_PCH each folder of four or more tests shares one
# precompiled header of them (all of a folder's programs have the same flags).
# PRECOMPILE adds headers that most of a folder's tests include anyway (Boost.Asio).
# It is off by default because ccache cannot reuse what is compiled against a
# precompiled header (GCC writes a different one each time) and because the build
# without it is the one that finds a test leaning on an include it does not make
# itself; ./test turns it on for the fresh build it configures.
option(FW_TEST_PCH "Precompile the headers that every test program includes" OFF)
set(FW_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
    <variant> <vector>)
set(FW_TEST_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>)
# The window tests parse Qt Quick's and QTest's headers, which is half of their compile.
set(FW_TEST_PCH_QT_QUICK <QApplication> <QQuickItem> <QQuickWindow> <QSignalSpy> <QTest>)

# How many of one suite's cases ctest runs in one process (1: one process a case).
set(FW_TEST_GROUP_SIZE 16 CACHE STRING "Test cases of one suite that ctest runs in one process")

# One test executable per tests/test_<unit>.cpp, labelled (unit by default).
# RESOURCE_LOCK names a resource the tests share (e.g. the single-instance ports),
# so that ctest never runs two of them at once; ENVIRONMENT lists NAME=VALUE
# variables, every one set for each test; TEST_PREFIX goes in front of every test
# name (so that ctest -R can select them).
function(fw_tests lib)
  cmake_parse_arguments(ARG "" "LABEL;RESOURCE_LOCK;TEST_PREFIX" "DEPS;ENVIRONMENT;PRECOMPILE" ${ARGN})
  if(NOT FW_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  # The support sources are compiled once per folder, not once per test program.
  if(_support)
    add_library(${lib}_test_support STATIC ${_support})
    fw_target(${lib}_test_support)
    target_include_directories(${lib}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/testing)
    target_link_libraries(${lib}_test_support PUBLIC ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${lib}_test_support PRIVATE FW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${lib}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
  endif()
  # The precompiled header is built by a program of its own (an empty source with
  # the tests' flags), so that the definitions that some test programs get of
  # their own never reach the header the others use.
  set(_pch_host "")
  list(LENGTH _tests _count)
  if(FW_TEST_PCH AND _count GREATER_EQUAL 4)
    set(_pch_host ${lib}_test_pch)
    set(_pch_source ${CMAKE_CURRENT_BINARY_DIR}/${_pch_host}.cpp)
    file(CONFIGURE OUTPUT ${_pch_source} CONTENT "// Builds the precompiled header of the tests beside it.\n")
    set(_programs ${_pch_host} ${_pch_source})
  else()
    set(_programs "")
  endif()
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    list(APPEND _programs ${lib}_${_n} ${_t})
  endforeach()
  while(_programs)
    list(POP_FRONT _programs _exe _t)
    add_executable(${_exe} ${_t})
    if(_support)
      target_link_libraries(${_exe} PRIVATE ${lib}_test_support)
    endif()
    fw_target(${_exe})
    # testing/ holds the header-only helpers that several libraries' tests share.
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/testing)
    # A library's own tests reach its internals; nothing else does.
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
    target_link_libraries(${_exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${_exe} PRIVATE FW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    if(_exe STREQUAL _pch_host)
      target_precompile_headers(${_exe} PRIVATE ${FW_TEST_PCH_HEADERS} ${ARG_PRECOMPILE})
      continue()
    endif()
    if(_pch_host)
      target_precompile_headers(${_exe} REUSE_FROM ${_pch_host})
    endif()
    get_filename_component(_n ${_t} NAME_WE)
    set(_label ${ARG_LABEL})
    if(_n MATCHES "^test_interop_")
      set(_label interop)
    endif()
    set(_props LABELS ${_label})
    if(ARG_RESOURCE_LOCK)
      list(APPEND _props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    # Interop cases run for many seconds each against programs of their own, so
    # each keeps a process (and ctest's parallelism) to itself; the rest run in
    # groups of one suite's cases (see cmake/gtest_groups.cmake).
    if(_label STREQUAL "interop")
      set(_group_size 1)
    else()
      set(_group_size ${FW_TEST_GROUP_SIZE})
    endif()
    set(_tests_file "${CMAKE_CURRENT_BINARY_DIR}/${_exe}_tests.cmake")
    set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${_exe}_include.cmake")
    # A hung case fails after two minutes instead of holding the whole run; a
    # group gets two minutes a case, up to ten minutes.
    add_custom_command(
      TARGET ${_exe} POST_BUILD
      BYPRODUCTS "${_tests_file}"
      COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${_exe}>" -D "TEST_TARGET=${_exe}"
              -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TEST_PREFIX=${ARG_TEST_PREFIX}"
              -D "TEST_LIST=${_exe}_TESTS" -D "CTEST_FILE=${_tests_file}" -D "DISCOVERY_TIMEOUT=60"
              -D "GROUP_SIZE=${_group_size}" -D "CASE_TIMEOUT=120" -D "GROUP_TIMEOUT=600"
              -D "TEST_PROPERTIES=${_props}" -P "${PROJECT_SOURCE_DIR}/cmake/gtest_groups.cmake"
      VERBATIM)
    file(WRITE "${_include_file}"
         "if(EXISTS \"${_tests_file}\")\n  include(\"${_tests_file}\")\nelse()\n"
         "  add_test(${_exe}_NOT_BUILT ${_exe}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include_file}")
    if(ARG_ENVIRONMENT)
      # A file that ctest reads after the registered tests sets them all, on
      # the names that the registration lists in <target>_TESTS.
      set(_env_file "${CMAKE_CURRENT_BINARY_DIR}/${_exe}_environment.cmake")
      file(WRITE "${_env_file}"
           "if(${_exe}_TESTS)\n  set_tests_properties(\${${_exe}_TESTS} PROPERTIES ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_env_file}")
    endif()
  endwhile()
endfunction()

# Compiles every public header of a library on its own, with only the include
# folders a user of the library gets: a public header that leans on an internal
# one, or on an include it does not make itself, fails the build.
function(fw_public_headers lib)
  if(NOT FW_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/include
       ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/public_headers)
  set(_sources "")
  foreach(_h ${_headers})
    string(MAKE_C_IDENTIFIER "${_h}" _id)
    set(_cpp ${_out}/${_id}.cpp)
    file(CONFIGURE OUTPUT ${_cpp} CONTENT "#include \"${_h}\"\n")
    list(APPEND _sources ${_cpp})
  endforeach()
  add_library(${lib}_public_headers OBJECT ${_sources})
  fw_target(${lib}_public_headers)
  target_link_libraries(${lib}_public_headers PRIVATE ${lib})
endfunction()
