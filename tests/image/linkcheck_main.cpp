// Links the decoders and nothing of libpng or libjpeg: both must still bind
// at run time. The build checks this program's dynamic section as well.
#include "image/img_jpeg.h"
#include "image/img_png.h"

int main()
{
    return LibPNG_Init() == 1 && LibJPEG_Init() == 1 ? 0 : 1;
}
