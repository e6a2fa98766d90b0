# Encoder throughput against coreutils' base64, and the time and memory of
# composing a mail with one large attachment.
add_executable(farnpost_bench_encoder ${CMAKE_CURRENT_LIST_DIR}/encoder.cpp)
target_link_libraries(farnpost_bench_encoder PRIVATE farnpost_smtp farnpost_bench_support)
