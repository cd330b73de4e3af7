// A stand-in for a libjpeg of another release: like a real one, it refuses a
// decompressor record of another version or size through the caller's error
// manager. The rest of its functions are in fake_libjpeg_stubs.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#define KIV_EXPORT extern "C" __attribute__((visibility("default")))
KIV_EXPORT struct jpeg_error_mgr *jpeg_std_error(struct jpeg_error_mgr *err)
{
    memset(err, 0, sizeof(*err));
    return err;
}

KIV_EXPORT void jpeg_CreateDecompress(j_decompress_ptr cinfo, int, size_t)
{
    cinfo->err->msg_code = JERR_BAD_LIB_VERSION;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
}

KIV_EXPORT void jpeg_destroy_decompress(j_decompress_ptr) {}
