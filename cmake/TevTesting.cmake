# tev_add_gtest(NAME name SOURCES ... LIBS ... [TIMEOUT s] [ENV ...])
# Builds one GoogleTest binary and registers it with ctest, run inside its own network
# namespace (tests/support/netns-run) so that nothing it sends can leave the machine.
set(TEV_NETNS_RUN ${PROJECT_SOURCE_DIR}/tests/support/netns-run)

function(tev_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    TEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${TEV_NETNS_RUN} $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "QT_QPA_PLATFORM=offscreen" "ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
          "TEV_TEST_ARTIFACTS=${PROJECT_BINARY_DIR}/test-artifacts"
          # Inside the namespace the phone is on a free home Wi-Fi network (en0).
          "TEV_WIFI_INFO_FILE=${PROJECT_SOURCE_DIR}/tests/support/wifi-home.json")
  list(APPEND env ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${env}")
endfunction()

# tev_add_gtest_dir(PREFIX p LIBS ...)
# One test binary per *_test.cpp in the calling folder, named PREFIX_<stem>; every other
# .cpp under the folder's support/ subfolder is linked into each of them. Adding a test
# file touches no shared list.
function(tev_add_gtest_dir)
  cmake_parse_arguments(D "" "PREFIX;TIMEOUT" "LIBS;ENV" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(libs ${D_LIBS})
  if(support)
    add_library(${D_PREFIX}_support STATIC ${support})
    target_link_libraries(${D_PREFIX}_support PUBLIC ${D_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${D_PREFIX}_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    list(APPEND libs ${D_PREFIX}_support)
  endif()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tev_add_gtest(NAME ${D_PREFIX}_${stem} SOURCES ${src} LIBS ${libs} TIMEOUT ${D_TIMEOUT} ENV ${D_ENV})
  endforeach()
endfunction()
