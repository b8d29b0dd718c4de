# Shared build conventions: one library per module folder, one test binary per test folder.

set(TOVRAX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts at 202002; clang
# 16 to 18 implement what it needs but announce an older level (clang 14 cannot build it at all).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L;-Wno-builtin-macro-redefined>")
endif()

if(TOVRAX_FUZZ AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16))
  message(FATAL_ERROR "TOVRAX_FUZZ needs clang 16 or newer (clang 14 cannot build std::expected of libstdc++ 12): "
                      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
endif()

# GCC's "undefined" leaves out float-to-integer overflow: a stored real converted to an integer is
# exactly the outside input those checks are for, so it is asked for by name.
if(TOVRAX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(TOVRAX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TOVRAX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Executables export their symbols so that logged stacks of caught worker failures show names.
set(CMAKE_ENABLE_EXPORTS ON)

find_package(Threads REQUIRED)

# tovrax_module(NAME [DEPS targets...])
# Builds every .cpp in src/NAME into the library tovrax_NAME. Headers are included as "NAME/header.h".
function(tovrax_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(tovrax_${name} STATIC ${srcs})
    target_include_directories(tovrax_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(tovrax_${name} PRIVATE ${TOVRAX_WARNINGS})
    target_link_libraries(tovrax_${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(tovrax_${name} INTERFACE)
    target_include_directories(tovrax_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tovrax_${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  add_library(tovrax::${name} ALIAS tovrax_${name})
endfunction()

# tovrax_test(NAME [DEPS targets...] [LABELS labels...])
# Builds every .cpp in this test folder into test_NAME, registered with CTest one case per test.
function(tovrax_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A test folder whose first sources have not landed yet: nothing to build.
    message(STATUS "tovrax: no test sources in ${CMAKE_CURRENT_SOURCE_DIR} yet")
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_compile_options(test_${name} PRIVATE ${TOVRAX_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${T_LABELS}" TIMEOUT 120
    ENVIRONMENT "TOVRAX_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOVRAX_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# tovrax_fuzz(NAME SOURCE [DEPS targets...]): a libFuzzer target fuzz_NAME.
function(tovrax_fuzz name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tovrax_bench(NAME SOURCES... [DEPS targets...]): a Google Benchmark executable bench_NAME.
function(tovrax_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${B_UNPARSED_ARGUMENTS})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
