# Tests are built as one GoogleTest binary per suite folder (linking is the costly step,
# above all under the sanitizers) and registered with ctest as one entry per test file, so
# `ctest -j` still spreads the work and a failure names its file. Every entry runs inside
# its own network namespace (tests/support/netns-run): nothing it sends can leave the
# machine, and entries running side by side never share ports or daemon singletons.
set(TEV_NETNS_RUN ${PROJECT_SOURCE_DIR}/tests/support/netns-run)

# The gtest filter that selects the tests one source file defines: every suite named by a
# TEST/TEST_F/TEST_P/TYPED_TEST in it, plain, parameterised (Prefix/Suite) or typed (Suite/N).
function(tev_gtest_filter_of src out)
  file(STRINGS ${src} lines REGEX "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*,")
  set(suites "")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z_][A-Za-z0-9_]*" hits "${line}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE ".*\\([ \t]*" "" suite "${hit}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "${src}: no TEST/TEST_F/TEST_P found; ctest could not select its tests")
  endif()
  set(patterns "")
  foreach(s IN LISTS suites)
    list(APPEND patterns "${s}.*" "*/${s}.*" "${s}/*.*" "*/${s}/*.*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
  set(${out}_suites "${suites}" PARENT_SCOPE)
endfunction()

# Registers one ctest entry NAME running BINARY_TARGET (optionally with a gtest filter).
function(tev_register_test name target filter timeout labels)
  set(args "")
  if(filter)
    set(args "--gtest_filter=${filter}")
  endif()
  add_test(NAME ${name} COMMAND ${TEV_NETNS_RUN} $<TARGET_FILE:${target}> ${args})
  if(NOT timeout)
    set(timeout 300)
  endif()
  set(env "QT_QPA_PLATFORM=offscreen" "ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
          "TEV_TEST_ARTIFACTS=${PROJECT_BINARY_DIR}/test-artifacts")
  list(APPEND env ${ARGN})
  # A filter that selects nothing would pass silently.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}" ENVIRONMENT "${env}"
    FAIL_REGULAR_EXPRESSION "\\[==========\\] Running 0 tests")
endfunction()

function(tev_test_target_setup target)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    TEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# tev_add_gtest(NAME name SOURCES ... LIBS ... [TIMEOUT s] [ENV ...])
# One binary, one ctest entry: for a test that must have a process of its own.
function(tev_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tev_test_target_setup(${T_NAME} ${T_LIBS})
  tev_register_test(${T_NAME} ${T_NAME} "" "${T_TIMEOUT}" "${T_LABELS}" ${T_ENV})
endfunction()

# tev_add_gtest_dir(PREFIX p LIBS ... [TIMEOUT s] [ENV ...])
# The folder's suite: every *_test.cpp in it builds one binary, PREFIX_tests; each file is
# a ctest entry PREFIX_<stem> that runs only that file's tests. Every .cpp under the
# folder's support/ subfolder forms the library PREFIX_support linked in. Adding a test
# file touches no shared list.
function(tev_add_gtest_dir)
  cmake_parse_arguments(D "" "PREFIX;TIMEOUT" "LIBS;ENV" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  list(SORT tests)
  set(libs ${D_LIBS})
  if(support)
    add_library(${D_PREFIX}_support STATIC ${support})
    target_link_libraries(${D_PREFIX}_support PUBLIC ${D_LIBS} tev_test_support GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${D_PREFIX}_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${D_PREFIX}_support PRIVATE
      TEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    list(APPEND libs ${D_PREFIX}_support)
  endif()
  if(NOT tests)
    return()
  endif()
  set(exe ${D_PREFIX}_tests)
  add_executable(${exe} ${tests})
  tev_test_target_setup(${exe} ${libs} tev_test_support)
  set(seen "")
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tev_gtest_filter_of(${src} filter)
    foreach(s IN LISTS filter_suites)
      if(s IN_LIST seen)
        message(FATAL_ERROR "${src}: test suite ${s} is also defined by another file of ${D_PREFIX}; "
                            "give it a name of its own so each file's ctest entry selects only its tests")
      endif()
    endforeach()
    list(APPEND seen ${filter_suites})
    tev_register_test(${D_PREFIX}_${stem} ${exe} "${filter}" "${D_TIMEOUT}" "${D_PREFIX}" ${D_ENV})
  endforeach()
endfunction()
