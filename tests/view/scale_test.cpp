// Fitting and scaling the splash picture, on buffers laid out as the splash
// loader leaves them in the context: rows bottom-up, blue, green, red, unused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plugin/plug_splash_scale.h"

namespace {

// A context-style splash buffer from rows given top-down as 0xRRGGBB.
std::vector<unsigned char> Splash(const std::vector<std::vector<uint32_t>> &topdown)
{
    int height = static_cast<int>(topdown.size());
    int width = static_cast<int>(topdown[0].size());
    std::vector<unsigned char> data(static_cast<size_t>(width) * height * 4, 0xee);
    for (int r = 0; r < height; r++) {
        const std::vector<uint32_t> &row = topdown[static_cast<size_t>(height - 1 - r)];
        for (int x = 0; x < width; x++) {
            unsigned char *p = &data[(static_cast<size_t>(r) * width + x) * 4];
            p[0] = row[static_cast<size_t>(x)] & 0xff;
            p[1] = row[static_cast<size_t>(x)] >> 8 & 0xff;
            p[2] = row[static_cast<size_t>(x)] >> 16 & 0xff;
        }
    }
    return data;
}

std::vector<uint32_t> Scale(const std::vector<std::vector<uint32_t>> &topdown, int width, int height)
{
    std::vector<unsigned char> splash = Splash(topdown);
    std::vector<uint32_t> out(static_cast<size_t>(width) * height, 0xdeadbeef);
    EXPECT_EQ(Plug_ScaleSplash(splash.data(), static_cast<int>(topdown[0].size()),
                                static_cast<int>(topdown.size()), out.data(), width, height),
              1);
    return out;
}

TEST(FitSplashTest, KeepsTheAspectAndCentres)
{
    const struct {
        int sw, sh, ww, wh;
        plugrect_t place;
    } cases[] = {
        {200, 100, 100, 100, {0, 25, 100, 50}},    // wide: bars above and below
        {100, 200, 100, 100, {25, 0, 50, 100}},    // tall: bars left and right
        {10, 10, 40, 20, {10, 0, 20, 20}},         // small picture made larger
        {640, 480, 640, 480, {0, 0, 640, 480}},    // exact fit
        {1, 1, 7, 5, {1, 0, 5, 5}},
        {4000, 1, 100, 100, {0, 49, 100, 1}},      // never thinner than a pixel
        {3, 2, 100, 100, {0, 16, 100, 67}},        // rounded, not cut
        {800, 600, 8192, 8192, {0, 1024, 8192, 6144}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " in " << c.ww << "x" << c.wh);
        plugrect_t r = Plug_FitSplash(c.sw, c.sh, c.ww, c.wh);
        EXPECT_EQ(r.x, c.place.x);
        EXPECT_EQ(r.y, c.place.y);
        EXPECT_EQ(r.width, c.place.width);
        EXPECT_EQ(r.height, c.place.height);
    }
    for (auto sizes : {std::vector<int>{0, 10, 10, 10}, {10, -1, 10, 10}, {10, 10, 0, 10}, {10, 10, 10, -5}}) {
        plugrect_t r = Plug_FitSplash(sizes[0], sizes[1], sizes[2], sizes[3]);
        EXPECT_EQ(r.width * r.height, 0) << "nothing to place";
    }
}

TEST(ScaleSplashTest, BottomUpBgrBecomesTopDownRgb)
{
    const uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff, white = 0xffffff;
    // Doubling: every source pixel becomes a 2 x 2 block in the same corner.
    std::vector<uint32_t> out = Scale({{red, green}, {blue, white}}, 4, 4);
    const uint32_t expected[4][4] = {
        {red, red, green, green}, {red, red, green, green}, {blue, blue, white, white}, {blue, blue, white, white}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(out[static_cast<size_t>(y * 4 + x)], expected[y][x]) << x << "," << y;
}

TEST(ScaleSplashTest, SmallerAveragesWhatEachPixelCovers)
{
    const uint32_t k = 0x000000, w = 0xffffff;
    // A 4 x 4 checkerboard halved: every output pixel covers two of each.
    std::vector<uint32_t> out = Scale({{k, w, k, w}, {w, k, w, k}, {k, w, k, w}, {w, k, w, k}}, 2, 2);
    for (uint32_t pixel : out)
        EXPECT_EQ(pixel, 0x808080u);
    // Thirds: 3 columns into 2, the middle one shared half and half.
    out = Scale({{0xff0000, 0x00ff00, 0x0000ff}}, 2, 1);
    EXPECT_EQ(out[0], 0xaa5500u);
    EXPECT_EQ(out[1], 0x0055aau);
}

TEST(ScaleSplashTest, LargerKeepsFlatColoursAndSharesEdges)
{
    std::vector<uint32_t> out = Scale({{0x336699}}, 7, 5);
    for (uint32_t pixel : out)
        EXPECT_EQ(pixel, 0x336699u);
    // Two pixels into three: the middle one covers half of each.
    out = Scale({{0x000000, 0xfefefe}}, 3, 1);
    EXPECT_EQ(out[0], 0x000000u);
    EXPECT_EQ(out[1], 0x7f7f7fu);
    EXPECT_EQ(out[2], 0xfefefeu);
}

TEST(ScaleSplashTest, RefusesMissingBuffersAndSizes)
{
    std::vector<unsigned char> splash = Splash({{0x123456}});
    uint32_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(Plug_ScaleSplash(nullptr, 1, 1, out, 2, 2), 0);
    EXPECT_EQ(Plug_ScaleSplash(splash.data(), 1, 1, nullptr, 2, 2), 0);
    EXPECT_EQ(Plug_ScaleSplash(splash.data(), 0, 1, out, 2, 2), 0);
    EXPECT_EQ(Plug_ScaleSplash(splash.data(), 1, 1, out, 2, 0), 0);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[3], 4u);
}

TEST(ScaleSplashTest, LargeRatiosStayInBounds)
{
    // A long strip into a square and back: every weight table must hold the
    // pixels an output pixel can touch, also where rounding adds one.
    for (auto sizes : {std::vector<int>{997, 3, 7, 7}, {3, 997, 7, 11}, {7, 3, 997, 2}, {1000, 1000, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << sizes[0] << "x" << sizes[1] << " to " << sizes[2] << "x" << sizes[3]);
        std::vector<unsigned char> splash(static_cast<size_t>(sizes[0]) * sizes[1] * 4, 0x40);
        std::vector<uint32_t> out(static_cast<size_t>(sizes[2]) * sizes[3]);
        ASSERT_EQ(Plug_ScaleSplash(splash.data(), sizes[0], sizes[1], out.data(), sizes[2], sizes[3]), 1);
        for (uint32_t pixel : out)
            ASSERT_EQ(pixel, 0x404040u);
    }
}

}  // namespace
