# Shared build settings: one INTERFACE target for compile options, one for warnings.
add_library(zarn_settings INTERFACE)
target_compile_features(zarn_settings INTERFACE cxx_std_20)
target_include_directories(zarn_settings INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
# Each function and variable in a section of its own, so that the link of zarn-agent
# (--gc-sections, src/CMakeLists.txt) leaves out what nothing in it uses.
target_compile_options(zarn_settings INTERFACE -ffunction-sections -fdata-sections)
if(ZARN_SANITIZE)
  target_compile_options(zarn_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(zarn_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ZARN_FUZZ)
  target_compile_options(zarn_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zarn_settings INTERFACE -fsanitize=address,undefined)
endif()

add_library(zarn_warnings INTERFACE)
target_compile_options(zarn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(ZARN_WERROR)
  target_compile_options(zarn_warnings INTERFACE -Werror)
endif()

# zarn_library(NAME DEPS <zarn libs> PUBLIC <outside targets> PRIVATE <outside targets>)
# Builds src/NAME/*.cpp as the static library zarn_NAME. Dependencies between our own
# libraries are PRIVATE unless a public header of NAME includes theirs.
function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(zarn_${name} STATIC ${sources})
  target_link_libraries(zarn_${name} PUBLIC zarn_settings PRIVATE zarn_warnings)
  foreach(dep ${ARG_PUBLIC_DEPS})
    target_link_libraries(zarn_${name} PUBLIC zarn_${dep})
  endforeach()
  foreach(dep ${ARG_DEPS})
    target_link_libraries(zarn_${name} PRIVATE zarn_${dep})
  endforeach()
  if(ARG_PUBLIC)
    target_link_libraries(zarn_${name} PUBLIC ${ARG_PUBLIC})
  endif()
  if(ARG_PRIVATE)
    target_link_libraries(zarn_${name} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()

# zarn_test(NAME LABEL <label> LIBS <targets> [PROPERTIES <ctest properties>]):
# tests/<dir>/*.cpp as one GoogleTest binary; PROPERTIES are set on each of its tests.
function(zarn_test name)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE zarn_settings zarn_warnings ${ARG_LIBS}
    GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zarn_test_definitions(test_${name} ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(test_${name} PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# zarn_test_definitions(TARGET NAME=VALUE...): what a test is built to find (the source tree,
# executables of the build, ports) as macros of the header zarn_test_paths.hpp of TARGET, not on
# the compiler's command line. Only the sources that include the header then depend on where the
# tree and the build are, so a compiler cache serves every other source to a fresh clone. VALUE
# is written as it stands (quote a string: NAME="...") and may hold generator expressions.
function(zarn_test_definitions target)
  get_target_property(has ${target} ZARN_TEST_PATHS)
  if(NOT has)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-paths)
    file(GENERATE OUTPUT ${dir}/zarn_test_paths.hpp CONTENT "// Made by CMake for ${target}.
#pragma once
$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},ZARN_TEST_DEFINITIONS>>,\n>
")
    target_include_directories(${target} PRIVATE ${dir})
    set_target_properties(${target} PROPERTIES ZARN_TEST_PATHS ON)
  endif()
  foreach(definition IN LISTS ARGN)
    string(FIND "${definition}" "=" at)
    string(SUBSTRING "${definition}" 0 ${at} macro)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${definition}" ${from} -1 value)
    set_property(TARGET ${target} APPEND PROPERTY ZARN_TEST_DEFINITIONS "#define ${macro} ${value}")
  endforeach()
endfunction()
