// Links the decoders and nothing of libpng or libjpeg: both must still bind
// at run time. The build checks this program's dynamic section as well. The
// splash decoding is linked in too: the image module needs nothing of the
// core (this program links kiv_image alone).
#include "image/img_jpeg.h"
#include "image/img_png.h"
#include "image/img_splash.h"

int main()
{
    const unsigned char notapicture[] = {'x'};
    int w = 0, h = 0;
    if (IMG_DecodeSplash(notapicture, 1, "linkcheck", &w, &h))
        return 1;
    return LibPNG_Init() == 1 && LibJPEG_Init() == 1 ? 0 : 1;
}
