# The download client against curl: 256 MiB from one loopback server, plain and
# chunked, to a file and into memory. A program of its own (prints its
# summary); not run in CI. Run it with
#   cmake --preset bench && cmake --build --preset bench && build-bench/bench/bench_http_download [rounds]
# (curl must be on the PATH).
add_executable(bench_http_download http_download_bench.cpp)
target_include_directories(bench_http_download PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(bench_http_download PRIVATE ${KIV_WARNINGS})
target_link_libraries(bench_http_download PRIVATE kiv_http)

# The fetch helper against the in-process client: a 256 MiB body to its file,
# a 2048 x 2048 PNG splash, and the first splash with the helper's start.
#   build-bench/bench/bench_fetch [rounds [engine|splash|firstsplash]]
add_executable(bench_fetch fetch_bench.cpp)
target_include_directories(bench_fetch PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(bench_fetch PRIVATE ${KIV_WARNINGS})
target_link_libraries(bench_fetch PRIVATE kiv_http kiv_image)
target_compile_definitions(bench_fetch PRIVATE KIV_FETCH_PROGRAM="$<TARGET_FILE:kivfetch>")
add_dependencies(bench_fetch kivfetch)
