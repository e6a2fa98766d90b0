# farnpost_bench_runs: whole runs through the main window against smtplib
# (mails per second, large mails, peak memory, CPU while waiting).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(farnpost_bench_runs ${CMAKE_CURRENT_LIST_DIR}/RunsBench.cpp)
target_link_libraries(farnpost_bench_runs PRIVATE farnpost_window farnpost_bench_support)
# The window row runs farnpost-batch beside the window.
add_dependencies(farnpost_bench_runs farnpost-batch)
target_compile_definitions(farnpost_bench_runs PRIVATE FARNPOST_BATCH="$<TARGET_FILE:farnpost-batch>")
