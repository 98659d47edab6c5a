# The application's benchmarks: the real application and SDK on the offscreen Qt platform,
# with the tests' fake cloud.
if(area STREQUAL "app")
  if(TEV_BUILD_APP)
    target_link_libraries(${name} PRIVATE tev_app tev_test_support nlohmann_json::nlohmann_json)
    target_compile_definitions(${name} PRIVATE TEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  else()
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
