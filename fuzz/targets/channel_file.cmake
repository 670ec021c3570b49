vesk_fuzz_target(channel_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/channel_file.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/libdvbv5_leaks.cpp LIBS vesk_host)
