# farnpost_bench_transport: the transport against plain blocking sockets on
# loopback (round trips, large streams, an idle wait's CPU use).
find_package(Threads REQUIRED)
add_executable(farnpost_bench_transport ${CMAKE_CURRENT_LIST_DIR}/TransportBench.cpp)
target_link_libraries(farnpost_bench_transport PRIVATE farnpost_transport farnpost_bench_support
  Threads::Threads)
