// A stand-in for a libpng of another release (1.2.50) that exports every
// function the image module binds. Only the version query may be called: the
// module must refuse this library before driving anything else in it.
#include <cstdlib>

#define KIV_FAKE(name) \
    extern "C" __attribute__((visibility("default"))) void name() { abort(); }

KIV_FAKE(png_error)
KIV_FAKE(png_read_end)
KIV_FAKE(png_read_image)
KIV_FAKE(png_get_bit_depth)
KIV_FAKE(png_get_channels)
KIV_FAKE(png_get_rowbytes)
KIV_FAKE(png_read_update_info)
KIV_FAKE(png_set_strip_16)
KIV_FAKE(png_set_expand)
KIV_FAKE(png_set_gray_to_rgb)
KIV_FAKE(png_set_tRNS_to_alpha)
KIV_FAKE(png_get_valid)
KIV_FAKE(png_set_gray_1_2_4_to_8)
KIV_FAKE(png_set_expand_gray_1_2_4_to_8)
KIV_FAKE(png_set_bgr)
KIV_FAKE(png_set_filler)
KIV_FAKE(png_set_palette_to_rgb)
KIV_FAKE(png_get_IHDR)
KIV_FAKE(png_read_info)
KIV_FAKE(png_set_sig_bytes)
KIV_FAKE(png_set_read_fn)
KIV_FAKE(png_destroy_read_struct)
KIV_FAKE(png_create_info_struct)
KIV_FAKE(png_create_read_struct)
KIV_FAKE(png_sig_cmp)
KIV_FAKE(png_write_end)
KIV_FAKE(png_write_image)
KIV_FAKE(png_write_info)
KIV_FAKE(png_set_IHDR)
KIV_FAKE(png_set_compression_level)
KIV_FAKE(png_init_io)
KIV_FAKE(png_get_io_ptr)
KIV_FAKE(png_destroy_write_struct)
KIV_FAKE(png_create_write_struct)
KIV_FAKE(png_set_unknown_chunks)
KIV_FAKE(png_get_error_ptr)

extern "C" __attribute__((visibility("default"))) unsigned long png_access_version_number()
{
    return 10250;
}
