vesk_fuzz_target(vesk_args SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/vesk_args.cpp
                 LIBS vesk_host)
