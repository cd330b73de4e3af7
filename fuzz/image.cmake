# The image decoders and the splash loader.
kiv_fuzzer(targa targa_fuzz.cpp kiv_image)
kiv_fuzzer(pcx pcx_fuzz.cpp kiv_image)
kiv_fuzzer(bmp bmp_fuzz.cpp kiv_image)
kiv_fuzzer(png png_fuzz.cpp kiv_image)
kiv_fuzzer(jpeg jpeg_fuzz.cpp kiv_image)
kiv_fuzzer(splash splash_fuzz.cpp kiv_plugin)
