# The property, method and pin-request fuzzer: KS requests of every shape on a started receiver's
# filter and pins.
if(TARGET vesk_hardening)
  vesk_fuzz_target(properties
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/properties.cpp
    LIBS vesk_hardening vesk_filter_items vesk_host)
endif()
