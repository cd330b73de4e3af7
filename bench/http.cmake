# The download client against curl: 256 MiB from one loopback server, plain and
# chunked. Not run in CI. Run it with
#   cmake --preset bench && cmake --build --preset bench && build-bench/bench/bench_http_download
# (curl must be on the PATH); the summary at the end prints the ratios.
kiv_benchmark(http_download SOURCES http_download_bench.cpp LIBS kiv_http)
