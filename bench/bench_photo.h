// The photo-like picture every image benchmark decodes: smooth shading,
// soft shapes and sensor-like noise, so that run-length, filter and
// entropy-coding choices meet what a real splash picture gives them rather
// than flat areas. Deterministic for a given size and seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image_fixtures.h"

namespace kivbench {

// A sky-to-ground gradient, a few soft-edged discs and waves for shapes,
// and per-pixel noise of a few levels, so neighbouring pixels are alike but
// seldom equal.
inline kivimg::Picture PhotoPicture(int width, int height, uint32_t seed)
{
    kivimg::Picture p;
    p.width = width;
    p.height = height;
    p.pixels.resize(static_cast<size_t>(width) * height * 4);
    struct Disc {
        double x, y, r, tint[3];
    };
    uint32_t state = seed;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<Disc> discs;
    for (int i = 0; i < 12; i++) {
        Disc d;
        d.x = static_cast<double>(next() % static_cast<uint32_t>(width));
        d.y = static_cast<double>(next() % static_cast<uint32_t>(height));
        d.r = static_cast<double>(width) * (0.04 + static_cast<double>(next() % 100) / 600.0);
        for (double &t : d.tint)
            t = static_cast<double>(next() % 160) - 80.0;
        discs.push_back(d);
    }
    for (int y = 0; y < height; y++) {
        double v = static_cast<double>(y) / height;
        for (int x = 0; x < width; x++) {
            double u = static_cast<double>(x) / width;
            double c[3] = {70 + 120 * v, 110 + 60 * v + 20 * u, 200 - 130 * v};
            double wave = 18 * std::sin(u * 23.0 + 7 * std::sin(v * 5.0)) * std::cos(v * 17.0);
            for (const Disc &d : discs) {
                double dx = x - d.x, dy = y - d.y;
                double edge = (d.r - std::sqrt(dx * dx + dy * dy)) / (d.r * 0.15);
                double weight = std::clamp(edge, 0.0, 1.0);
                for (int k = 0; k < 3; k++)
                    c[k] += weight * d.tint[k];
            }
            uint32_t n = next();
            unsigned char *px = &p.pixels[(static_cast<size_t>(y) * width + x) * 4];
            for (int k = 0; k < 3; k++) {
                double noise = static_cast<double>((n >> (k * 8)) & 15) - 7.5;
                px[k] = static_cast<unsigned char>(std::clamp(c[k] + wave + noise, 0.0, 255.0));
            }
            px[3] = 255;
        }
    }
    return p;
}

}  // namespace kivbench
