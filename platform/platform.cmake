# Extra links of tev_platform: the store keeps its defaults file as JSON.
target_link_libraries(tev_platform PUBLIC nlohmann_json::nlohmann_json)
