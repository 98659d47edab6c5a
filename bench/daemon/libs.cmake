if(area STREQUAL "daemon")
  target_link_libraries(${name} PRIVATE tev_daemon)
endif()
