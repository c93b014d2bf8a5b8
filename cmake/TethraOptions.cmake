# Warnings and sanitizers shared by every target of ours.
add_library(tethra_warnings INTERFACE)
target_compile_options(tethra_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports std::string copies at -O3 as overlapping memcpy (a known false positive).
target_compile_options(tethra_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)

if(TETHRA_SANITIZE)
  string(REPLACE ";" "," _tethra_san "${TETHRA_SANITIZE}")
  add_compile_options(-fsanitize=${_tethra_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tethra_san})
endif()

# Coverage feedback for every library a fuzz target links, not only the target's own file: without it
# libFuzzer cannot tell a new path through the driver from an old one.
if(TETHRA_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)

# tethra_library(name SOURCES... LINKS...): one static library per folder, sources listed in place.
function(tethra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE tethra_warnings ${ARG_PRIVATE_LINKS})
endfunction()

# A third address byte (0-199) for the simulated boxes of a suite's tests, taken from the build folder and
# the suite's seed, so that build folders and suites running at the same time keep apart.
function(tethra_test_octet out seed offset)
  string(MD5 hash "${CMAKE_BINARY_DIR}${seed}")
  string(SUBSTRING "${hash}" ${offset} 2 byte)
  math(EXPR octet "0x${byte} % 200")
  set(${out} ${octet} PARENT_SCOPE)
endfunction()

# tethra_test(name LABELS... SOURCES... LINKS...): one GoogleTest binary per area.
# Suites named in TETHRA_ONE_THREAD_SUITES are left out of the ThreadSanitizer build: their code under test
# runs on one thread, so it would only spend CI time.
function(tethra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LABELS;PROPERTIES" ${ARGN})
  if(TETHRA_SANITIZE STREQUAL "thread" AND name IN_LIST TETHRA_ONE_THREAD_SUITES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tethra_warnings ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()
