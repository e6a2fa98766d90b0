# farnpost_bench_tls: farnpost-batch over STARTTLS with a login against the
# same run in plain, both into a private Postfix (needs root).
add_executable(farnpost_bench_tls ${CMAKE_CURRENT_LIST_DIR}/TlsBench.cpp)
target_link_libraries(farnpost_bench_tls PRIVATE farnpost_bench_support)
add_dependencies(farnpost_bench_tls farnpost-batch)
target_compile_definitions(farnpost_bench_tls PRIVATE
  FARNPOST_BATCH="$<TARGET_FILE:farnpost-batch>")
