vesk_fuzz_target(registry_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/registry_file.cpp
                 LIBS vesk_platform)
