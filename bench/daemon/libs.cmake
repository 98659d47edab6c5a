if(area STREQUAL "daemon")
  target_link_libraries(${name} PRIVATE tev_daemon)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
# The cloud round trip drives the real daemon with the tests' channel client and MQTT peers.
if(stem STREQUAL "remote_control_bench")
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/daemon/support/mqttPeers.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/daemon)
  target_link_libraries(${name} PRIVATE tev_test_support nlohmann_json::nlohmann_json)
endif()
# Many M2M hosts: the real daemon with the tests' channel client.
if(stem STREQUAL "m2m_hosts_bench")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/daemon)
  target_link_libraries(${name} PRIVATE tev_test_support nlohmann_json::nlohmann_json)
endif()
# Discovery at scale drives the real daemon with the tests' channel client.
if(stem STREQUAL "lan_discovery_bench")
  target_link_libraries(${name} PRIVATE tev_test_support nlohmann_json::nlohmann_json)
endif()
# Strangers' product keys against a large ETags file: the real daemon, the fake product site
# and the tests' channel client.
if(stem STREQUAL "product_etags_bench")
  target_link_libraries(${name} PRIVATE tev_test_support nlohmann_json::nlohmann_json)
endif()
# The refresh's cost per pass: the daemon's tables in this process, a temporary folder.
if(stem STREQUAL "product_refresh_bench")
  target_link_libraries(${name} PRIVATE tev_test_support nlohmann_json::nlohmann_json)
endif()
