// The largest picture the image module decodes.
#pragma once

#include <stdint.h>

// Pictures are splash screens shown in a page's plug-in window: 4096 pixels
// a side is more than any such window needs, and at 4 bytes a pixel keeps a
// decoded picture to 64 MiB. Without a bound a few hundred bytes declaring
// 23000 x 23000 pixels cost 2 GB and seconds of decoding (JPEG completes a
// cut-short picture, PNG and run-length Targa expand small data), so every
// decoder checks the declared size against this before it allocates.
#define IMG_MAX_SIDE 4096

#ifdef __cplusplus
inline bool IMG_SidesAllowed(int64_t width, int64_t height)
{
    return width <= IMG_MAX_SIDE && height <= IMG_MAX_SIDE;
}
#endif
