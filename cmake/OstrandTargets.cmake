# Shared settings for the project's own targets.

add_library(ostrand_warnings INTERFACE)
target_compile_options(ostrand_warnings INTERFACE -Wall -Wextra -Werror
  # g++ 12 at -O3 misjudges bounds inside libstdc++'s inlined copies and comparisons (std::string
  # concatenation as overlapping memcpy, vector copies and map keys as overflowing); the sanitizer
  # builds check those accesses for real.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread>)

# Code generation. The compiler never fuses a multiply and an add on its own: products and sums
# stay rounded separately unless the code asks for fma. On x86 the level with fma lets the
# matrix products' fma chains run inline; an empty level builds for the compiler's baseline,
# where they call the library's run-time-dispatched kernels and give the same results. The
# default follows the building machine, so a build always runs where it was made.
set(_ostrand_default_level "")
if(EXISTS /proc/cpuinfo)
  file(READ /proc/cpuinfo _ostrand_cpuinfo LIMIT 16384)
  set(_ostrand_v3 TRUE)
  foreach(flag avx2 fma bmi2 movbe f16c lzcnt|abm)
    if(NOT _ostrand_cpuinfo MATCHES "[ \t](${flag})[ \n]")
      set(_ostrand_v3 FALSE)
    endif()
  endforeach()
  if(_ostrand_v3)
    set(_ostrand_default_level "x86-64-v3")
  endif()
endif()
set(OSTRAND_X86_LEVEL "${_ostrand_default_level}" CACHE STRING
    "x86 -march level of our targets (empty: compiler default; the default follows this machine)")
add_library(ostrand_codegen INTERFACE)
target_compile_options(ostrand_codegen INTERFACE -ffp-contract=off)
if(OSTRAND_X86_LEVEL AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_compile_options(ostrand_codegen INTERFACE -march=${OSTRAND_X86_LEVEL})
endif()

# ostrand_target(<target>): our warning set and code generation on a target we own (generated
# code stays exempt).
function(ostrand_target target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_link_libraries(${target} PRIVATE ostrand_warnings ostrand_codegen)
endfunction()

# ostrand_add_test(<name> SOURCES ... LIBS ...): a GoogleTest program whose tests are
# registered one per process under the prefix "<name>.".
function(ostrand_add_test name)
  if(NOT OSTRAND_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_tests ${T_SOURCES})
  ostrand_target(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}_tests
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OPENBLAS_NUM_THREADS=1;OSTRAND_LOG_STDERR=1")
endfunction()

# ostrand_add_fuzzer(<name> SOURCES ... LIBS ... [CORPUS dir]): a libFuzzer target.
# Under OSTRAND_FUZZ it is a real fuzzer run for a bounded time with a fixed seed over its
# committed corpus; otherwise it builds with a small driver that replays the corpus, so the
# sanitizer builds catch regressions from inputs the fuzzer once found.
function(ostrand_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  ostrand_target(fuzz_${name})
  # The input reader the fuzz targets share (fuzz/fuzz_input.h).
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  if(OSTRAND_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzzer $<TARGET_FILE:fuzz_${name}> ${F_CORPUS}
              ${OSTRAND_FUZZ_SECONDS})
  else()
    target_sources(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(OSTRAND_BUILD_TESTS)
      add_test(NAME fuzz.${name}.replay COMMAND fuzz_${name} ${F_CORPUS})
    endif()
  endif()
endfunction()

set(OSTRAND_FUZZ_SECONDS 10 CACHE STRING "Seconds each bounded fuzz run takes")
