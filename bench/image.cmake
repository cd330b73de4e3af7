# The image decoders against stb_image and the libraries used directly. The
# test fixtures' builders make the 2048 x 2048 inputs.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_path(KIV_STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
set(KIV_IMAGE_FIXTURES ${CMAKE_SOURCE_DIR}/tests/image)
set_source_files_properties(${KIV_IMAGE_FIXTURES}/stb_impl.cpp PROPERTIES COMPILE_OPTIONS "-w")
kiv_benchmark(image
  SOURCES image_bench.cpp ${KIV_IMAGE_FIXTURES}/image_fixtures.cpp ${KIV_IMAGE_FIXTURES}/stb_impl.cpp
  LIBS kiv_image PNG::PNG JPEG::JPEG)
target_include_directories(bench_image PRIVATE ${KIV_IMAGE_FIXTURES} ${KIV_STB_INCLUDE_DIR})

# A repaint with a splash: the core's view against scaling on every repaint.
kiv_benchmark(view SOURCES view_bench.cpp LIBS kiv_plugin)

# One JPEG decoder a process, decoding a file a fixed number of times: whole
# processes of ours and of libjpeg used directly, timed in turn from outside.
kiv_benchmark(jpeg_decode_rounds
  SOURCES jpeg_decode_rounds.cpp ${KIV_IMAGE_FIXTURES}/image_fixtures.cpp ${KIV_IMAGE_FIXTURES}/stb_impl.cpp
  LIBS kiv_image PNG::PNG JPEG::JPEG)
target_include_directories(bench_jpeg_decode_rounds PRIVATE ${KIV_IMAGE_FIXTURES} ${KIV_STB_INCLUDE_DIR})
