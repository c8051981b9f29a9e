# One place for the compile options every target shares.

add_library(kelto_warnings INTERFACE)
target_compile_options(kelto_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wcast-align $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

# The tree builds without a warning; the ci preset keeps it that way.
option(KELTO_WERROR "Treat warnings as errors" OFF)
if(KELTO_WERROR)
  target_compile_options(kelto_warnings INTERFACE -Werror)
endif()

# DSP results must not depend on whether the compiler fuses multiply-adds.
add_library(kelto_dsp_flags INTERFACE)
target_compile_options(kelto_dsp_flags INTERFACE -ffp-contract=off)
target_link_libraries(kelto_dsp_flags INTERFACE kelto_warnings)

# kelto_add_test(<name> SOURCES ... LIBS ...)
# A GoogleTest executable registered with CTest; every test gets its own IPC
# namespace through the test-support main so parallel runs never meet.
function(kelto_add_test name)
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KELTO_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelto_testsupport_main GTest::gtest GTest::gmock kelto_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # ThreadSanitizer runs the DSP paths of a Debug build an order of magnitude
  # slower: the same work needs a longer bound there.
  if(KELTO_SANITIZE MATCHES "thread")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 5")
  endif()
  # A test that starts threads or processes is a concurrency test: those run
  # under ThreadSanitizer in CI, and the concurrency_tests target builds them.
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE)
    if(EXISTS "${source}")
      file(READ "${source}" _text)
      if(_text MATCHES "std::thread|std::jthread|std::async|pthread_create|fork\\(|runInChild|ALGSYS_CreateThread|StartAudioThread|dispatch::")
        list(APPEND ARG_LABELS concurrency)
        set_property(GLOBAL APPEND PROPERTY KELTO_CONCURRENCY_TESTS ${name})
        break()
      endif()
    endif()
  endforeach()
  # Tests that share a resource (RESOURCE_LOCK) never run at the same time.
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${_lock} LABELS "${ARG_LABELS}")
endfunction()

# kelto_may_skip(<test name regex> REASON <why>)
# Lets the tests whose CTest names match the whole expression skip in this
# build; CI fails on any other skip. Call it under the condition that makes the
# test impossible (a sanitizer, the processor), so the reason stays true.
function(kelto_may_skip pattern)
  cmake_parse_arguments(ARG "" "REASON" "" ${ARGN})
  if(NOT ARG_REASON)
    message(FATAL_ERROR "kelto_may_skip(${pattern}) needs a REASON")
  endif()
  set_property(GLOBAL APPEND PROPERTY KELTO_DECLARED_SKIPS "${pattern}\t${ARG_REASON}")
endfunction()

# kelto_add_generated_check(<name> GENERATOR script.py [ARGS ...] OUTPUT file [TIMEOUT s])
# A test that re-runs a table generator (paths relative to the calling folder)
# and compares its output with the committed file, so neither drifts from the other.
function(kelto_add_generated_check name)
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "GENERATOR;OUTPUT;TIMEOUT" "ARGS" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND}
    -DPYTHON=${Python3_EXECUTABLE}
    -DGENERATOR=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GENERATOR}
    "-DARGS=${ARG_ARGS}"
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_OUTPUT}
    -P ${PROJECT_SOURCE_DIR}/cmake/CheckGenerated.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS generated)
endfunction()

# Sanitizers ride on the warnings target, which every target links.
set(KELTO_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(KELTO_SANITIZE)
  set(_kelto_san -fsanitize=${KELTO_SANITIZE} -fno-omit-frame-pointer)
  if(KELTO_SANITIZE MATCHES "undefined")
    list(APPEND _kelto_san -fno-sanitize-recover=undefined)
  endif()
  target_compile_options(kelto_warnings INTERFACE ${_kelto_san})
  target_link_options(kelto_warnings INTERFACE -fsanitize=${KELTO_SANITIZE})
  # Inline library code (shared_ptr's count, std::function) is emitted in
  # every binary, and a shared library's calls to it go to the first copy the
  # dynamic linker finds. That can be the copy in an uninstrumented system
  # library (sdbus-c++, Qt), and ThreadSanitizer then misses the atomic count
  # updates that order an object's last use before its delete, and reports a
  # race that is not there. Our own libraries keep their calls at home.
  if(KELTO_SANITIZE MATCHES "thread")
    target_link_options(kelto_warnings INTERFACE
      $<$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>:-Wl,-Bsymbolic-functions>)
  endif()
endif()
