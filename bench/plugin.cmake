# The plug-in core: engine start-up time in a large host process.
add_executable(bench_plugin_engine plugin_bench_engine.cpp)
kiv_benchmark(plugin_start SOURCES plugin_start_bench.cpp LIBS kiv_plugin kiv_sys)
target_compile_definitions(bench_plugin_start PRIVATE KIVBENCH_ENGINE="$<TARGET_FILE:bench_plugin_engine>")
add_dependencies(bench_plugin_start bench_plugin_engine)
