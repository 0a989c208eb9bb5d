# The load and save benchmark: fltLoad and fltSave against plain hexadecimal
# codecs over the same bytes, in the same run. Run: bin/load_save_bench [side].
add_executable(load_save_bench ${CMAKE_CURRENT_LIST_DIR}/load_save_bench.cpp)
target_link_libraries(load_save_bench PRIVATE zreps_core zreps_testhost)
