# The plug-in core: engine start-up time in a large host process, confined
# against unconfined; a program of its own (prints its summary).
add_executable(bench_plugin_engine plugin_bench_engine.cpp)
add_executable(bench_plugin_start plugin_start_bench.cpp)
target_include_directories(bench_plugin_start PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(bench_plugin_start PRIVATE ${KIV_WARNINGS})
target_link_libraries(bench_plugin_start PRIVATE kiv_plugin kiv_sys)
target_compile_definitions(bench_plugin_start PRIVATE KIVBENCH_ENGINE="$<TARGET_FILE:bench_plugin_engine>")
add_dependencies(bench_plugin_start bench_plugin_engine)

# The first start that installs a 128 MiB engine from nginx, against the
# serial shell; a program of its own (prints its summary).
add_executable(bench_plugin_install plugin_install_bench.cpp)
target_include_directories(bench_plugin_install PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(bench_plugin_install PRIVATE ${KIV_WARNINGS})
target_link_libraries(bench_plugin_install PRIVATE kiv_plugin kiv_sys)
target_compile_definitions(bench_plugin_install PRIVATE KIVBENCH_ENGINE="$<TARGET_FILE:bench_plugin_engine>")
add_dependencies(bench_plugin_install bench_plugin_engine)
