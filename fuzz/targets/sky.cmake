vesk_fuzz_target(sky SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/sky.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/libdvbv5_leaks.cpp LIBS vesk_sim)
