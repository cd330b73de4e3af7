// The placeholder as pixels, without an X server: every pixel of a frame is
// compared with what it must be, worked out here from the placeholder's
// measures (8-pixel margins, a 12-pixel bar at most 480 wide, 7 x 13 glyphs
// with 11 rows above the baseline) and from the glyphs' own rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "npapi/np_font.h"
#include "npapi/np_paint.h"
#include "plugin/plug_view.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace {

const uint32_t kBackground = NPKIV_COLOUR_BACKGROUND;
const uint32_t kBand = NPKIV_COLOUR_BAND;
const uint32_t kText = NPKIV_COLOUR_TEXT;
const uint32_t kFrame = NPKIV_COLOUR_BARFRAME;
const uint32_t kFill = NPKIV_COLOUR_BARFILL;

// "Hi!" in the misc-fixed 7x13 bold font, as an X server draws it.
const char *const kHi[NPKIV_FONT_HEIGHT] = {
    ".....................", ".....................", "##..##...##.....##...", "##..##...##.....##...",
    "##..##..........##...", "##..##..###.....##...", "######...##.....##...", "##..##...##.....##...",
    "##..##...##..........", "##..##...##.....##...", "##..##.######...##...", ".....................",
    ".....................",
};
const int kHiWidth = 21;

struct Picture {
    int width, height;
    std::vector<uint32_t> pixels;
    Picture(int w, int h, uint32_t fill) : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
    npkivcanvas_t Canvas() { return {pixels.data(), width, height}; }
    uint32_t &At(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    void Fill(int x0, int y0, int w, int h, uint32_t colour)
    {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                if (x >= 0 && y >= 0 && x < width && y < height)
                    At(x, y) = colour;
    }
    // "Hi!" with the top of its cells at (x0, top), cut to the picture.
    void StampHi(int x0, int top)
    {
        for (int row = 0; row < NPKIV_FONT_HEIGHT; row++)
            for (int col = 0; col < kHiWidth; col++)
                if (kHi[row][col] == '#')
                    Fill(x0 + col, top + row, 1, 1, kText);
    }
};

// Every pixel that differs, as "(x, y) got g, want w" for the first few.
std::string Differences(const Picture &got, const Picture &want)
{
    std::string out;
    int count = 0;
    for (int y = 0; y < want.height; y++)
        for (int x = 0; x < want.width; x++) {
            uint32_t g = got.pixels[static_cast<size_t>(y) * got.width + x];
            uint32_t w = want.pixels[static_cast<size_t>(y) * want.width + x];
            if (g == w)
                continue;
            if (count++ < 8) {
                char line[96];
                snprintf(line, sizeof(line), "(%d, %d) got %06x, want %06x\n", x, y, g, w);
                out += line;
            }
        }
    if (count > 8)
        out += std::to_string(count) + " pixels differ\n";
    return out;
}

npkivview_t Running(const char *status)
{
    npkivview_t v = {};
    v.running = 1;
    Q_strncpyz(v.status, status, sizeof(v.status));
    return v;
}

npkivview_t Downloading(int64_t completed, int64_t total)
{
    npkivview_t v = Running("Download pending.");
    v.download = PLUG_VIEWDL_RECEIVING;
    v.completed = completed;
    v.totalsize = total;
    return v;
}

TEST(PaintTest, AStatusLineIsItsGlyphsCentredOnTheBandAtTheBottom)
{
    // 100 x 60: one line of 21 pixels, its cells from (39, 39) down to the
    // bottom margin, on a band from 8 pixels above the text to the bottom.
    Picture got(100, 60, 0);
    npkivcanvas_t canvas = got.Canvas();
    npkivview_t view = Running("Hi!");
    NPKIV_PaintPlaceholder(&view, 1, 0, &canvas);
    Picture want(100, 60, kBackground);
    want.Fill(0, 31, 100, 29, kBand);
    want.StampHi(39, 39);
    EXPECT_EQ(Differences(got, want), "");
}

// The bar of a 320 x 240 window: 304 wide from x = 8, its frame from
// y = 184 (two text lines and a margin below it), a one-pixel gap inside
// the frame and the fill inside that, 300 pixels at most from x = 10.
TEST(PaintTest, TheBarIsAFrameAGapAndTheFilledPart)
{
    const struct {
        const char *what;
        npkivview_t view;
        unsigned phasems;
        int fillx, fillwidth;
    } cases[] = {
        {"nothing received yet", Downloading(0, 4000), 0, 10, 0},
        {"a quarter", Downloading(1000, 4000), 0, 10, 75},
        {"one byte short of all", Downloading(3999, 4000), 0, 10, 299},
        {"all", Downloading(4000, 4000), 0, 10, 300},
        {"more than announced", Downloading(5000, 4000), 0, 10, 300},
        {"size unknown: a quarter-wide block at the start", Downloading(1000, 0), 0, 10, 75},
        {"size unknown: half a period later, at the end", Downloading(1000, 0), 1000, 235, 75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Picture got(320, 240, 0);
        npkivcanvas_t canvas = got.Canvas();
        NPKIV_PaintPlaceholder(&c.view, 1, c.phasems, &canvas);
        // Only the bar and the band's pixels around it; the texts have a
        // test of their own.
        Picture want(320, 240, 0);
        want.Fill(0, 176, 320, 28, kBand);
        want.Fill(8, 184, 304, 12, kFrame);
        want.Fill(9, 185, 302, 10, kBand);
        want.Fill(c.fillx, 186, c.fillwidth, 8, kFill);
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++)
                if (y < 176 || y >= 204)
                    got.At(x, y) = want.At(x, y) = 0;
        EXPECT_EQ(Differences(got, want), "");
    }
}

// The idle hint: "Click to start", 14 cells of 98 pixels from (111, 219),
// on the band from y = 211; the background above.
TEST(PaintTest, TheHintIsInItsCellsAndTheBackgroundAboveTheBand)
{
    Picture got(320, 240, 0);
    npkivcanvas_t canvas = got.Canvas();
    npkivview_t idle = {};
    NPKIV_PaintPlaceholder(&idle, 1, 0, &canvas);
    Picture want(320, 240, kBackground);
    want.Fill(0, 211, 320, 29, kBand);
    int inked[14] = {};
    for (int y = 219; y < 232; y++)
        for (int x = 111; x < 209; x++)
            if (got.At(x, y) == kText) {
                want.At(x, y) = kText;
                inked[(x - 111) / NPKIV_FONT_WIDTH]++;
            }
    EXPECT_EQ(Differences(got, want), "");
    for (int cell = 0; cell < 14; cell++)
        EXPECT_EQ(inked[cell] > 0, cell != 5 && cell != 8) << "cell " << cell << " of \"Click to start\"";
}

// The splash's pixels at their place, cut to the window; nothing else but
// the background where a run under way says nothing (no band).
TEST(PaintTest, TheSplashGoesToItsPlaceCutToTheWindow)
{
    const struct {
        const char *what;
        npkivrect_t place;
    } cases[] = {
        {"inside", {5, 7, 4, 3}},
        {"over the left and top edges", {-2, -1, 4, 3}},
        {"over the right and bottom edges", {38, 38, 4, 3}},
        {"larger than the window", {-1, -1, 42, 42}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> splash(static_cast<size_t>(c.place.width) * c.place.height);
        for (size_t i = 0; i < splash.size(); i++)
            splash[i] = 0x010203u * static_cast<uint32_t>(i + 1);
        npkivview_t view = Running("");
        view.splash = splash.data();
        view.splashplace = c.place;
        Picture got(40, 40, 0);
        npkivcanvas_t canvas = got.Canvas();
        NPKIV_PaintPlaceholder(&view, 1, 0, &canvas);
        Picture want(40, 40, kBackground);
        for (int y = 0; y < c.place.height; y++)
            for (int x = 0; x < c.place.width; x++)
                want.Fill(c.place.x + x, c.place.y + y, 1, 1, splash[static_cast<size_t>(y) * c.place.width + x]);
        EXPECT_EQ(Differences(got, want), "");
    }
}

// Text is drawn from its baseline and cut wherever it meets the canvas's
// edges; bytes outside printable ASCII show as '?'.
TEST(PaintTest, TextIsCutAtEveryEdge)
{
    const struct {
        const char *what;
        int x, baseline;
    } cases[] = {
        {"inside", 2, 13},
        {"over the left edge", -3, 13},
        {"over the right edge", 20, 13},
        {"over the top edge", 2, 5},
        {"over the bottom edge", 2, 24},
        {"entirely outside", -30, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Picture got(30, 20, kBand);
        npkivcanvas_t canvas = got.Canvas();
        NPKIV_DrawText(&canvas, c.x, c.baseline, "Hi!", kText);
        Picture want(30, 20, kBand);
        want.StampHi(c.x, c.baseline - NPKIV_FONT_ASCENT);
        EXPECT_EQ(Differences(got, want), "");
    }
    Picture other(10, 15, kBand), question(10, 15, kBand);
    npkivcanvas_t a = other.Canvas(), b = question.Canvas();
    NPKIV_DrawText(&a, 1, 12, "\xe9", kText);
    NPKIV_DrawText(&b, 1, 12, "?", kText);
    EXPECT_EQ(Differences(other, question), "");
}

// NPKIV_PaintFrame on a context of the core: when there is a frame at all,
// and that an engine's last status is not shown once it ended.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Plug_GetFuncs(1), nullptr);
        plugbrowserfuncs_t funcs{nullptr, nullptr};
        ctx_ = Plug_CreateContext(&host_, &funcs);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override
    {
        Sys_AtomicStore(&ctx_->pipetoengine, 0);
        NPKIV_PainterFree(&painter_);
        Plug_DestroyContext(ctx_);
    }
    void Set(unsigned running, int enginepipe, const char *status)
    {
        Q_strncpyz(ctx_->statusmessage, status, sizeof(ctx_->statusmessage));
        Sys_AtomicStore(&ctx_->running, running);
        Sys_AtomicStore(&ctx_->pipetoengine, enginepipe);
    }
    // The frame as the painter composes it for what the context now shows.
    Picture Composed(int showstatus)
    {
        Picture p(200, 100, 0);
        npkivcanvas_t canvas = p.Canvas();
        npkivview_t view = {};
        std::vector<uint32_t> splash(200 * 100);
        Plug_ApiReadView(ctx_, 200, 100, &view, splash.data(), splash.size());
        NPKIV_PaintPlaceholder(&view, showstatus, 0, &canvas);
        return p;
    }
    Picture Frame()
    {
        const npkivcanvas_t *frame = NPKIV_PaintFrame(&painter_, ctx_, 200, 100, 0);
        Picture p(200, 100, 0);
        if (frame && frame->width == 200 && frame->height == 100)
            p.pixels.assign(frame->pixels, frame->pixels + 200 * 100);
        return p;
    }

    int host_ = 0;
    pluginctx_t *ctx_ = nullptr;
    npkivpainter_t painter_ = {};
};

TEST_F(FrameTest, NoFrameWhereTheEngineDrawsOrTheSizeIsOutOfRange)
{
    const struct {
        const char *what;
        unsigned running;
        int engine;
        int width, height, under;
        bool frame;
    } cases[] = {
        {"idle", 0, 0, 200, 100, 0, true},
        {"the engine draws in the window", 1, 9, 200, 100, 0, false},
        {"the engine draws in a window above it", 1, 9, 200, 100, 1, true},
        {"no width", 0, 0, 0, 100, 0, false},
        {"negative height", 0, 0, 200, -1, 0, false},
        {"wider than drawn in", 0, 0, NPKIV_MAX_PAINT_SIDE + 1, 10, 0, false},
        {"taller than drawn in", 0, 0, 10, NPKIV_MAX_PAINT_SIDE + 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Set(c.running, c.engine, "");
        const npkivcanvas_t *frame = NPKIV_PaintFrame(&painter_, ctx_, c.width, c.height, c.under);
        EXPECT_EQ(frame != nullptr, c.frame);
        if (frame) {
            EXPECT_EQ(frame->width, c.width);
            EXPECT_EQ(frame->height, c.height);
        }
    }
}

TEST_F(FrameTest, TheStatusAnEngineLeftIsNotShownAfterItsRun)
{
    Set(0, 0, "Not enough memory");
    EXPECT_EQ(Differences(Frame(), Composed(1)), "") << "a run that ended without an engine says why";
    Set(1, 9, "Ready");
    Frame();
    Set(0, 0, "Ready");
    EXPECT_EQ(Differences(Frame(), Composed(0)), "") << "the hint alone after the engine's run";
    EXPECT_NE(Differences(Composed(0), Composed(1)), "");
    Set(1, 0, "Download pending.");
    EXPECT_EQ(Differences(Frame(), Composed(1)), "") << "a new run says what it does";
}

}  // namespace
