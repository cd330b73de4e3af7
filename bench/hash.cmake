# SHA-256 throughput against OpenSSL's, in the same run, interleaved. OpenSSL
# is linked into this benchmark only, never into the plug-in. Run it with
#   cmake --preset bench && cmake --build --preset bench && build-bench/bench/bench_sha256
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
kiv_benchmark(sha256 SOURCES sha256_bench.cpp LIBS kiv_plugin OpenSSL::Crypto)
