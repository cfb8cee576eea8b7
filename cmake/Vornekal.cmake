# Helpers that give every library, test and benchmark the same shape.
#
#   vk_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#       target vk_<name> (alias vk::<name>) from src/*.cpp with public include/.
#   vk_test(<name> SOURCES <files>... [DEPS <targets>...] [LABELS unit|gui|interop|slow ...]
#           [ENVIRONMENT <VAR=value>...] [TIMEOUT <seconds>])
#       one GoogleTest executable registered with ctest as one test.
#   vk_bench(<name> SOURCES <files>... [DEPS <targets>...])
#       a Google Benchmark executable placed in <build>/bench/ for scripts/bench.

set(VK_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# g++ 12 reports a false -Wrestrict overlap inside std::string's operator+ when optimising
# ("literal" + std::string&&); the warning is wrong there and would otherwise fill Release builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VK_WARNINGS -Wno-restrict)
endif()

# Every test executable links the application's libraries with their debug information, about
# 250 MB each with the default linker. gold, on several threads, links one in a third of the time,
# and compressed debug sections (which gdb and the sanitizers' stack traces read) keep a build
# folder at less than half its size.
add_link_options(-fuse-ld=gold LINKER:--threads LINKER:--compress-debug-sections=zlib)

# Sanitizer trees (scripts/test --sanitize): every object of the tree is instrumented, so each
# sanitizer gets its own build folder. Undefined behaviour aborts the test instead of only printing.
set(VK_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty for none)")
if(VK_SANITIZE)
  if(VK_SANITIZE MATCHES "thread" AND VK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "VK_SANITIZE: thread cannot be combined with address")
  endif()
  # -O1 with line tables only: a third of the compile time of -O2 -g, and reports keep their lines.
  set(VK_SANITIZE_FLAGS -fsanitize=${VK_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  if(VK_SANITIZE MATCHES "undefined")
    list(APPEND VK_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  if(VK_SANITIZE MATCHES "thread")
    # Asio uses atomic fences, which ThreadSanitizer does not model; GCC warns at every one.
    list(APPEND VK_SANITIZE_FLAGS -Wno-tsan)
  endif()
  add_compile_options(${VK_SANITIZE_FLAGS})
  add_link_options(-fsanitize=${VK_SANITIZE})
endif()

function(vk_apply_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VK_WARNINGS}>)
endfunction()

function(vk_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(vk_${name} STATIC ${sources})
    target_include_directories(vk_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(vk_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    vk_apply_warnings(vk_${name})
  else()
    add_library(vk_${name} INTERFACE)
    target_include_directories(vk_${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(vk_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vk::${name} ALIAS vk_${name})
endfunction()

# One ctest entry running COMMAND (a test executable and its arguments). Its TIMEOUT (300 s by
# default) only has to catch a hang: an instrumented build (VK_SANITIZE) runs several times
# slower, and every entry gets the same stretch. The stand-in tools' state (privacy grants among
# it) stays in the build tree, never the user's.
function(vk_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(VK_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  # GTK's accessibility bridge asks the session bus for the accessibility bus when GTK starts.
  # Under the virtual X server there is no session bus, so libdbus forks a launcher from the test's
  # many-threaded process, and the child allocates before its exec: under AddressSanitizer it then
  # waits for ever on an allocator lock that another thread held at the fork. No test uses it.
  if("gui" IN_LIST ARG_LABELS)
    list(APPEND ARG_ENVIRONMENT NO_AT_BRIDGE=1)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "VK_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output;VK_STANDIN_STATE=${CMAKE_BINARY_DIR}/test-standin/${name};${ARG_ENVIRONMENT}")
endfunction()

# Every test and benchmark links the shared test helpers (native/testing/test-files).
function(vk_test name)
  if(NOT VK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} vk::test-files GTest::gmock GTest::gtest_main)
  vk_apply_warnings(test_${name})
  vk_add_test(${name} COMMAND test_${name} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ${ARG_ENVIRONMENT})
endfunction()

# A FUSE file system program of the tests (see test-files/fuse_program.h).
function(vk_fuse_test_program name source)
  if(NOT VK_BUILD_TESTS)
    return()
  endif()
  pkg_check_modules(fuse3 REQUIRED IMPORTED_TARGET fuse3)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE PkgConfig::fuse3 vk::test-files)
  vk_apply_warnings(${name})
endfunction()

function(vk_bench name)
  if(NOT VK_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark vk::bench-ratios vk::test-files)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  vk_apply_warnings(bench_${name})
endfunction()
