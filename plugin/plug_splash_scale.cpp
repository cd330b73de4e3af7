/*
 * Works in two steps that share no state: one function picks the rectangle the picture will fill,
 * the other fills a pixel buffer of the size it is given. The scaler first builds, for each axis,
 * a table of source pixels and weights, then sums weighted source pixels into a row of floats and
 * packs each finished row into integers. Tables and row are heap memory that lasts for one call.
 */
#include "plugin/plug_splash_scale.h"

#include <cmath>
#include <cstdlib>

plugrect_t Plug_FitSplash(int splashwidth, int splashheight, int windowwidth, int windowheight)
{
    plugrect_t r = {0, 0, 0, 0};
    if (splashwidth <= 0 || splashheight <= 0 || windowwidth <= 0 || windowheight <= 0)
        return r;
    // Compare the two aspects in 64 bits: the one that runs out first sets
    // the scale.
    int64_t across = static_cast<int64_t>(windowwidth) * splashheight;
    int64_t down = static_cast<int64_t>(windowheight) * splashwidth;
    // A 400x200 picture in a 300x300 window gives across 60000 and down 120000, so the width fills
    // the window, the height becomes 150 and y becomes 75.
    if (across <= down) {
        r.width = windowwidth;
        // Adding half the divisor rounds to nearest; as across <= down, the result cannot exceed
        // windowheight.
        r.height = static_cast<int>((across + splashwidth / 2) / splashwidth);
    } else {
        r.height = windowheight;
        r.width = static_cast<int>((down + splashheight / 2) / splashheight);
    }
    if (r.width < 1)
        r.width = 1;
    if (r.height < 1)
        r.height = 1;
    r.x = (windowwidth - r.width) / 2;
    r.y = (windowheight - r.height) / 2;
    return r;
}

namespace {

// For one axis: the source pixels each output pixel covers and their
// weights (summing to 1 for every output pixel).
struct Span {
    int first;   // first source pixel
    int count;   // how many
    int weight;  // index of the first weight
};

// The destructor frees both arrays, so a Build that fails halfway needs no cleanup of its own.
struct Axis {
    Span *spans = nullptr;
    float *weights = nullptr;
    ~Axis()
    {
        free(spans);
        free(weights);
    }
    bool Build(int source, int out)
    {
        double step = static_cast<double>(source) / out;
        // Each output pixel covers at most ceil(step) + 1 source pixels;
        int most = static_cast<int>(std::ceil(step)) + 2;  // rounding may add one at an end
        spans = static_cast<Span *>(malloc(sizeof(Span) * static_cast<size_t>(out)));
        weights = static_cast<float *>(malloc(sizeof(float) * static_cast<size_t>(out) * static_cast<size_t>(most)));
        if (!spans || !weights)
            return false;
        int used = 0;
        for (int i = 0; i < out; i++) {
            double from = i * step, to = (i + 1) * step;
            int first = static_cast<int>(from);
            int last = static_cast<int>(std::ceil(to)) - 1;
            // Rounding can put the end of the last span just above source, which would name a
            // pixel past the edge.
            if (last >= source)
                last = source - 1;
            if (last < first)
                last = first;
            spans[i] = {first, last - first + 1, used};
            for (int j = first; j <= last; j++) {
                double lo = j > from ? j : from;
                double hi = j + 1 < to ? j + 1 : to;
                // The weight is the overlap divided by step. Going from 5 pixels to 2, step is
                // 2.5: the first output pixel takes 0.4, 0.4 and 0.2, and the second 0.2, 0.4 and
                // 0.4, sharing source pixel 2.
                weights[used++] = static_cast<float>((hi - lo) / step);
            }
        }
        return true;
    }
};

}  // namespace

int Plug_ScaleSplash(const unsigned char *splash, int splashwidth, int splashheight, uint32_t *out, int width,
                      int height)
{
    if (!splash || !out || splashwidth <= 0 || splashheight <= 0 || width <= 0 || height <= 0)
        return 0;
    Axis across, down;
    float *row = static_cast<float *>(malloc(sizeof(float) * 3 * static_cast<size_t>(width)));
    // All allocation happens before the first write to out, so a failure leaves it untouched.
    if (!row || !across.Build(splashwidth, width) || !down.Build(splashheight, height)) {
        free(row);
        return 0;
    }
    const size_t stride = static_cast<size_t>(splashwidth) * 4;
    for (int y = 0; y < height; y++) {
        for (int i = 0; i < width * 3; i++)
            row[i] = 0;
        const Span &v = down.spans[y];
        for (int k = 0; k < v.count; k++) {
            float wy = down.weights[v.weight + k];
            // Output rows run top-down, the buffer's bottom-up.
            const unsigned char *src = splash + static_cast<size_t>(splashheight - 1 - (v.first + k)) * stride;
            for (int xo = 0; xo < width; xo++) {
                const Span &h = across.spans[xo];
                float r = 0, g = 0, b = 0;
                for (int m = 0; m < h.count; m++) {
                    const unsigned char *p = src + static_cast<size_t>(h.first + m) * 4;
                    float w = across.weights[h.weight + m];
                    b += p[0] * w;
                    g += p[1] * w;
                    r += p[2] * w;
                }
                // Multiplying both axes' weights gives each source pixel its share of the covered
                // area.
                row[xo * 3] += r * wy;
                row[xo * 3 + 1] += g * wy;
                row[xo * 3 + 2] += b * wy;
            }
        }
        uint32_t *dst = out + static_cast<size_t>(y) * width;
        for (int xo = 0; xo < width; xo++) {
            auto channel = [](float value) {
                // Adding 0.5 rounds to nearest, and the clamp keeps float error from spilling into
                // the neighbouring channel.
                int c = static_cast<int>(value + 0.5f);
                return static_cast<uint32_t>(c < 0 ? 0 : c > 255 ? 255 : c);
            };
            dst[xo] = channel(row[xo * 3]) << 16 | channel(row[xo * 3 + 1]) << 8 | channel(row[xo * 3 + 2]);
        }
    }
    free(row);
    return 1;
}
