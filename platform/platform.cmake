# Extra links of tev_platform: the store keeps its defaults file as JSON.
target_link_libraries(tev_platform PUBLIC nlohmann_json::nlohmann_json)
# Service discovery's Avahi backend and the ALSA audio output.
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
target_link_libraries(tev_platform PUBLIC PkgConfig::AVAHI_CLIENT PkgConfig::ALSA)
