// The functions of the stand-in libjpeg that must never be called; apart
// from jpeglib.h, whose declarations they do not match.
#include <cstdlib>

#define KIV_FAKE(name) \
    extern "C" __attribute__((visibility("default"))) void name() { abort(); }

KIV_FAKE(jpeg_resync_to_restart)
KIV_FAKE(jpeg_finish_decompress)
KIV_FAKE(jpeg_read_scanlines)
KIV_FAKE(jpeg_start_decompress)
KIV_FAKE(jpeg_read_header)
KIV_FAKE(jpeg_finish_compress)
KIV_FAKE(jpeg_write_scanlines)
KIV_FAKE(jpeg_start_compress)
KIV_FAKE(jpeg_set_quality)
KIV_FAKE(jpeg_set_defaults)
KIV_FAKE(jpeg_CreateCompress)
KIV_FAKE(jpeg_destroy_compress)
