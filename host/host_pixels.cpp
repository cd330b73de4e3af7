/*
 * Turns an X image into packed RGB bytes by way of the visual's channel masks, and writes such
 * bytes to a PPM file.
 */
#include "host/host_pixels.h"

#include <X11/Xutil.h>
#include <cstdio>

namespace kivhost {
namespace {

// Counts the zero bits below the mask: 0xf800 gives 11. An empty mask gives 0 instead of looping
// forever.
int ShiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

unsigned char Channel(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    // Scales by the channel's own maximum: with mask 0xf800 that is 31, so a value of 16 becomes
    // 16 * 255 / 31 = 131.
    unsigned long value = (pixel & mask) >> ShiftOf(mask);
    unsigned long max = mask >> ShiftOf(mask);
    return static_cast<unsigned char>(value * 255 / max);
}

} // namespace

std::vector<unsigned char> Pixels_FromImage(XImage *image, const Visual *visual)
{
    std::vector<unsigned char> rgb(static_cast<size_t>(image->width) * static_cast<size_t>(image->height) *
                                   3);
    size_t at = 0;
    for (int y = 0; y < image->height; y++) {
        for (int x = 0; x < image->width; x++) {
            unsigned long pixel = XGetPixel(image, x, y);
            rgb[at++] = Channel(pixel, visual->red_mask);
            rgb[at++] = Channel(pixel, visual->green_mask);
            rgb[at++] = Channel(pixel, visual->blue_mask);
        }
    }
    return rgb;
}

bool Pixels_WritePpm(const std::string &path, unsigned width, unsigned height,
                     const std::vector<unsigned char> &rgb)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    fprintf(file, "P6\n%u %u\n255\n", width, height);
    bool ok = fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    // The file is closed even after a short write, and the result of fclose counts because
    // buffered data may fail only then.
    return fclose(file) == 0 && ok;
}

} // namespace kivhost
