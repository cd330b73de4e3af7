# The download client against curl: 256 MiB from one loopback server, plain and
# chunked, to a file and into memory. A program of its own (prints its
# summary); not run in CI. Run it with
#   cmake --preset bench && cmake --build --preset bench && build-bench/bench/bench_http_download [rounds]
# (curl must be on the PATH).
add_executable(bench_http_download http_download_bench.cpp)
target_include_directories(bench_http_download PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(bench_http_download PRIVATE ${KIV_WARNINGS})
target_link_libraries(bench_http_download PRIVATE kiv_http)
