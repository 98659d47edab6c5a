if(area STREQUAL "client")
  target_link_libraries(${name} PRIVATE tev_client client_support)
endif()
