# The hostile-device fuzzer: a receiver's life behind a device that edits its answers.
if(TARGET vesk_hardening)
  vesk_fuzz_target(hostile_device
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_device.cpp
    LIBS vesk_hardening vesk_hostile_device)
endif()
