# Shared build settings and helpers for every target of the project.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# System libraries, as imported targets: PkgConfig::SDL2, PkgConfig::EPOXY,
# PkgConfig::PNG, PkgConfig::ZLIB. Only platform/ and shell/ image readers
# use them directly.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

# Compile options every project target takes (link it PRIVATE).
add_library(tv_options INTERFACE)
target_compile_options(tv_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(TV_WERROR)
  target_compile_options(tv_options INTERFACE -Werror)
endif()
target_include_directories(tv_options INTERFACE ${CMAKE_SOURCE_DIR})

if(TV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TV_BUILD_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz programs add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# tv_add_library(name SOURCES ... [LIBS ...])
# A static library whose public headers are reached from the project root,
# e.g. #include "engine/core/engine.h".
function(tv_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE tv_options)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Environment every test runs in: headless video, sanitizers that stop at
# the first fault, and suppressions for leaks inside the system GL driver.
# Stacks are taken with the fast unwinder: the slow one deadlocks when the
# driver's code generator registers unwind tables while allocating. Driver
# frames are named because test programs keep loaded modules mapped.
set(TV_TEST_ENV
  "SDL_VIDEODRIVER=offscreen"
  "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# tv_add_test(name LABEL label SOURCES ... [LIBS ...])
# One GoogleTest executable; every test case becomes a ctest test carrying
# the label, so `ctest -L label` runs one capability alone. Each test runs
# in a scratch folder of its own, made and removed around it by the test
# programs' main (tests/support/test_main.cpp).
function(tv_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tv_add_test(${name}): LABEL is required")
  endif()
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/resident_modules.cpp
                 ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock tv_options)
  # Modules loaded at run time stay mapped until exit (see resident_modules.cpp).
  target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=dlclose)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 600 ENVIRONMENT "${TV_TEST_ENV}")
endfunction()

# tv_add_bench(name SOURCES ... [LIBS ...])
function(tv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark tv_options)
endfunction()

if(TV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(tv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
