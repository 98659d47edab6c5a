if(area STREQUAL "provisioning")
  target_link_libraries(${name} PRIVATE tev_provisioning OpenSSL::Crypto)
endif()
