// Decoding a splash picture: bytes in, the picture in the layout a plugin
// context keeps it in out. Nothing here knows about contexts or downloads.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Decodes data as JPEG or, failing that, as PNG (name names the picture in
// messages) into rows bottom first of 4-byte pixels blue, green, red and a
// fourth byte of no meaning. The block comes from the plain heap (free
// releases it); null when neither decoder accepts the data, and then width
// and height are unchanged. Pictures larger than IMG_MAX_SIDE a side are
// refused before anything is allocated for them.
unsigned char *IMG_DecodeSplash(const unsigned char *data, int length, const char *name, int *width,
                                int *height);

#ifdef __cplusplus
}
#endif
