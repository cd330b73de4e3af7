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
target_compile_definitions(bench_plugin_install PRIVATE KIVBENCH_ENGINE="$<TARGET_FILE:bench_plugin_engine>"
                                                        KIV_FETCH_PROGRAM="$<TARGET_FILE:kivfetch>")
add_dependencies(bench_plugin_install bench_plugin_engine kivfetch)

# The windowless mode's composed path per frame, against the child window:
# a minimal browser of its own under a private Xvfb (prints its summary).
find_package(X11 REQUIRED)
add_executable(bench_compose compose_bench.cpp)
target_include_directories(bench_compose PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(bench_compose PRIVATE ${KIV_WARNINGS})
target_link_libraries(bench_compose PRIVATE kiv_npapi kivhost_runtime kiv_plugin kiv_sys X11::X11)
target_compile_definitions(bench_compose PRIVATE KIVBENCH_ENGINE="$<TARGET_FILE:kivengine>")
add_dependencies(bench_compose kivengine)
