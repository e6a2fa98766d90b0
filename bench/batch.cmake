# farnpost_bench_batch: farnpost-batch against Postfix's smtp-source, both
# sending into Postfix's smtp-sink.
add_executable(farnpost_bench_batch ${CMAKE_CURRENT_LIST_DIR}/BatchBench.cpp)
target_link_libraries(farnpost_bench_batch PRIVATE farnpost_bench_support)
add_dependencies(farnpost_bench_batch farnpost-batch)
target_compile_definitions(farnpost_bench_batch PRIVATE
  FARNPOST_BATCH="$<TARGET_FILE:farnpost-batch>"
  FARNPOST_DELAY_PROXY="${CMAKE_CURRENT_LIST_DIR}/delay_proxy.py")
