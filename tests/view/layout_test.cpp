// Where the texts and the progress bar go, with a font of fixed-width
// characters so that every position can be worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "npapi/np_view.h"

namespace {

// 6 pixels a character, 10 above the baseline and 3 below: the core font
// "fixed" of every X server.
int FixedWidth(void *, const char *, int length)
{
    // Ignores both pointers and only counts characters, so 60 pixels hold exactly 10 of them and
    // the expected breaks and centres below follow by division.
    return length * 6;
}
// In order: the width callback, its first argument, then the ascent and descent that the position
// checks below add to the baseline.
const npkivfont_t kFixed = {FixedWidth, nullptr, 10, 3};

// Gives the wrapped lines back as strings, so that a whole result compares in one expectation.
// maxlines must not exceed NPKIV_MAX_LINES, the number of rows in the buffer.
std::vector<std::string> Wrap(const char *text, int maxwidth, int maxlines = NPKIV_MAX_LINES)
{
    char lines[NPKIV_MAX_LINES][PLUG_TEXT_SIZE];
    int n = NPKIV_WrapText(text, maxwidth, &kFixed, lines, maxlines);
    // The count returned bounds the copy, and each row becomes a string up to its terminating NUL,
    // so rows past n are never read.
    return std::vector<std::string>(lines, lines + n);
}

TEST(WrapTextTest, BreaksAtSpacesAndInsideLongWords)
{
    using Lines = std::vector<std::string>;
    // 17 characters are 102 pixels, well inside 600, so the text stays whole.
    EXPECT_EQ(Wrap("Download pending.", 600), (Lines{"Download pending."}));
    // 60 pixels hold 10 characters.
    EXPECT_EQ(Wrap("Download pending. Resolving hostname.", 60),
              (Lines{"Download", "pending.", "Resolving", "hostname."}));
    // Without a space to break at, the word is cut wherever 10 characters are full: 10, 10 and the
    // remaining 6.
    EXPECT_EQ(Wrap("abcdefghijklmnopqrstuvwxyz", 60), (Lines{"abcdefghij", "klmnopqrst", "uvwxyz"}));
    // Spaces at the ends go, but a run inside a line that fits is kept as it is.
    EXPECT_EQ(Wrap("  two   spaces  ", 600), (Lines{"two   spaces"}));
    // The limit is inclusive: 10 characters are exactly 60 pixels and still fit.
    EXPECT_EQ(Wrap("exactly10c next", 60), (Lines{"exactly10c", "next"}));
    // No text gives no lines, rather than one empty line that would take up height in a layout.
    EXPECT_EQ(Wrap("", 60), Lines{});
    EXPECT_EQ(Wrap("   ", 60), Lines{});
    // Too narrow for a single character: one a line all the same.
    EXPECT_EQ(Wrap("abc", 1), (Lines{"a", "b", "c"}));
    // What does not fit in the lines allowed is dropped.
    EXPECT_EQ(Wrap("one two three four five", 24, 2), (Lines{"one", "two"}));
}

// Builds the input by hand. The flag stands for the receiving phase; tests that need another phase
// or a rate set those fields afterwards.
npkivview_t View(int running, const char *status, int downloading = 0, int64_t completed = 0, int64_t total = 0)
{
    npkivview_t v = {};
    v.running = running;
    v.download = downloading ? PLUG_VIEWDL_RECEIVING : PLUG_VIEWDL_NONE;
    v.completed = completed;
    v.totalsize = total;
    // Bounded by the field, so a longer status is cut short and still terminated.
    snprintf(v.status, sizeof(v.status), "%s", status);
    return v;
}

std::vector<std::string> LinesOf(const npkivlayout_t &layout)
{
    return std::vector<std::string>(layout.line, layout.line + layout.lines);
}

// No view here has a download, so the texts depend on running, the status and showstatus alone.
// The 320-pixel window leaves 304 between margins of 8, room for 50 characters: "Check your
// internet connection, then click to try" is 49, and "again." has to wrap.
TEST(LayOutTest, TextsByState)
{
    using Lines = std::vector<std::string>;
    const char *failed = "Engine download failed. Try later, or fix internet connection.";
    const struct {
        const char *what;
        npkivview_t view;
        // Matters while idle: the same connecting status is left out with 0 when nothing runs, yet
        // shown with 0 during a run.
        int showstatus;
        Lines lines;
    } cases[] = {
        {"new and idle", View(0, ""), 1, {NPKIV_HINT_TEXT}},
        {"idle after a run that failed before any engine", View(0, failed), 1,
         {"The game engine could not be downloaded.", "Check your internet connection, then click to try",
          "again."}},
        {"idle after a run that ended with a text of its own", View(0, "Not enough memory"), 1,
         {"Not enough memory", NPKIV_HINT_TEXT}},
        {"idle after the engine's own run", View(0, "Connecting to 10.0.0.1:27500"), 0, {NPKIV_HINT_TEXT}},
        {"running", View(1, "Connecting to 10.0.0.1:27500"), 0, {"Connecting to 10.0.0.1:27500"}},
        {"running, nothing said yet", View(1, ""), 1, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Not initialised, so the layout call has to set each field read below, also when there is
        // nothing to show.
        npkivlayout_t layout;
        NPKIV_LayOut(&c.view, c.showstatus, 320, 240, &kFixed, 0, &layout);
        EXPECT_EQ(LinesOf(layout), c.lines);
        // Lines are centred and stacked upwards from the bottom margin.
        for (int i = 0; i < layout.lines; i++) {
            // "Not enough memory" is 17 characters or 102 pixels, so it starts at (320 - 102) / 2
            // = 109.
            EXPECT_EQ(layout.linex[i], (320 - 6 * static_cast<int>(strlen(layout.line[i]))) / 2) << i;
            // liney is the baseline. The last one is at 240 - 8 - 3 = 229, which leaves the
            // descent above the margin; a line takes 15 pixels, so three lines sit at 199, 214 and
            // 229.
            EXPECT_EQ(layout.liney[i], 240 - 8 - 3 - (layout.lines - 1 - i) * 15) << i;
        }
        if (layout.lines) {
            EXPECT_EQ(layout.band.x, 0);
            EXPECT_EQ(layout.band.width, 320);
            EXPECT_EQ(layout.band.y + layout.band.height, 240);
            // The band reaches at least 8 pixels above the top of the first line, which is its
            // baseline less the ascent of 10.
            EXPECT_LE(layout.band.y, layout.liney[0] - 10 - 8);
        } else {
            EXPECT_EQ(layout.band.height, 0) << "no band behind nothing";
        }
        EXPECT_EQ(layout.bar.width, 0);
    }
}

TEST(LayOutTest, BarFillsByTheDownloadedPart)
{
    // The bar has a frame of 2 pixels, which leaves 480 - 4 = 476 inside. The fill is that width
    // times completed / total, rounded down: 476 * 1000 / 5000 = 95.2 gives 95. Results below 0 or
    // above 476 are held at those ends.
    const struct {
        int64_t completed, total;
        int fill;  // of the 476 pixels inside a 480-pixel bar
    } cases[] = {
        {0, 5000, 0}, {1000, 5000, 95}, {2500, 5000, 238}, {5000, 5000, 476},
        {9000, 5000, 476},               // more than announced: full, never past the frame
        {-3, 5000, 0},
        {3000000000LL, 4000000000LL, 357},  // sizes past 32 bits
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.completed << " of " << c.total);
        // The status names the same figures in every case while the counters change, so the fill
        // must come from the counters and not from the text.
        npkivview_t view = View(1, "Download pending. At 1000 of 5000.", 1, c.completed, c.total);
        npkivlayout_t layout;
        NPKIV_LayOut(&view, 0, 640, 480, &kFixed, 0, &layout);
        // Fatal on failure, because the positions after it assume this width: x is (640 - 480) / 2
        // = 80, and the fill starts 2 pixels further in.
        ASSERT_EQ(layout.bar.width, 480) << "a wide window gets a bar of the largest width";
        EXPECT_EQ(layout.bar.x, 80);
        EXPECT_EQ(layout.fill.x, 82);
        EXPECT_EQ(layout.fill.width, c.fill);
        EXPECT_EQ(layout.fill.y, layout.bar.y + 2);
        // The bar sits above the text, both on the band.
        EXPECT_LT(layout.bar.y + layout.bar.height, layout.liney[0] - 10);
        EXPECT_LE(layout.band.y, layout.bar.y - 8);
    }
}

// With no total to measure against, a block a quarter of the inside wide moves with the time
// passed in. Inside 304 - 4 = 300 pixels the block is 75 wide and has 225 to travel, one way in
// 1000 ms and back in the next 1000. At 500 ms it is at 112.5, rounded down to 112.
TEST(LayOutTest, UnknownSizeSweepsABlockAcross)
{
    npkivview_t view = View(1, "Download pending.", 1, 0, 0);
    std::vector<int> offsets;
    for (unsigned ms : {0u, 500u, 1000u, 1500u, 2000u}) {
        npkivlayout_t layout;
        NPKIV_LayOut(&view, 0, 320, 240, &kFixed, ms, &layout);
        ASSERT_EQ(layout.bar.width, 304);
        EXPECT_EQ(layout.fill.width, 300 / 4);
        // Measured from the inside of the frame, so 0 means touching the left edge.
        offsets.push_back(layout.fill.x - (layout.bar.x + 2));
    }
    // Left edge, halfway, right edge, halfway back, left edge again.
    EXPECT_EQ(offsets, (std::vector<int>{0, 112, 225, 112, 0}));
    view.totalsize = -1;  // announced as unknown by the server
    npkivlayout_t layout;
    NPKIV_LayOut(&view, 0, 320, 240, &kFixed, 1000, &layout);
    EXPECT_EQ(layout.fill.width, 75);
}

TEST(DescribeViewTest, WhatThePlaceholderSays)
{
    using Texts = std::vector<std::string>;
    auto refused = [](int failed) {
        npkivview_t v = View(0, failed ? "pipe error" : "");
        snprintf(v.notice, sizeof(v.notice), "%s", "Another page is running the game. Close it to play here.");
        return v;
    };
    auto download = [](int phase, int64_t completed, int64_t total, int64_t rate) {
        npkivview_t v = View(1, "Download pending. At 1 of 2.", 1, completed, total);
        v.download = phase;
        v.rate = rate;
        return v;
    };
    const struct {
        const char *what;
        npkivview_t view;
        int showstatus;
        Texts texts;
    } cases[] = {
        {"pending", download(PLUG_VIEWDL_PENDING, 0, 0, 0), 0, {"Getting ready to download the game engine..."}},
        {"resolving", download(PLUG_VIEWDL_RESOLVING, 0, 0, 0), 0, {"Looking up the game engine's server..."}},
        {"requesting", download(PLUG_VIEWDL_REQUESTING, 0, 0, 0), 0, {"Asking the server for the game engine..."}},
        {"receiving megabytes", download(PLUG_VIEWDL_RECEIVING, 12345678, 27100000, 1234567), 0,
         {"Downloading the game engine: 45%", "12.3 of 27.1 MB, 1.2 MB/s"}},
        {"rate not known yet", download(PLUG_VIEWDL_RECEIVING, 0, 27100000, 0), 0,
         {"Downloading the game engine: 0%", "0.0 of 27.1 MB"}},
        {"kilobytes", download(PLUG_VIEWDL_RECEIVING, 300000, 800000, 52000), 0,
         {"Downloading the game engine: 37%", "300 of 800 kB, 52 kB/s"}},
        {"more than announced", download(PLUG_VIEWDL_RECEIVING, 9000, 5000, 0), 0,
         {"Downloading the game engine: 100%", "9 of 5 kB"}},
        {"size not announced", download(PLUG_VIEWDL_RECEIVING, 2500000, -1, 800), 0,
         {"Downloading the game engine", "2.5 MB so far, 800 bytes/s"}},
        {"downloaded", View(1, "Download completed!"), 0, {"The game engine is downloaded. Starting it..."}},
        {"no place to install", View(0, "Unable to determine engine to run. Plugin is not correctly installed."), 1,
         {"The game engine could not be set up.",
          "Your home folder's .kiv folder must be yours alone; /tmp/kivlog says more. Click to try again."}},
        {"engine not started", View(0, "pipe error"), 1, {"The game engine could not be started.", "Click to try again."}},
        {"a failure text left by an engine's run is not shown", View(0, "pipe error"), 0, {NPKIV_HINT_TEXT}},
        {"refused start after an engine ran here", refused(0), 0,
         {"Another page is running the game. Close it to play here.", NPKIV_HINT_TEXT}},
        {"refused start over a failure text", refused(1), 1,
         {"Another page is running the game. Close it to play here.", NPKIV_HINT_TEXT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char texts[NPKIV_MAX_TEXTS][PLUG_TEXT_SIZE];
        int n = NPKIV_DescribeView(&c.view, c.showstatus, texts, NPKIV_MAX_TEXTS);
        EXPECT_EQ(Texts(texts, texts + n), c.texts);
    }
}

// Every text the placeholder can show, in every window size the tests and
// the demo use, with the core font and a wider bold one: each line lies
// inside the window's margins, no two lines (nor a line and the bar)
// overlap, and all of it is on the band.
TEST(LayOutTest, TextStaysReadableAtEveryWindowSize)
{
    // Width, then height. At 20 wide the margins leave 4 pixels, less than one character of either
    // font, so the checks below can hold only if no character is laid out there.
    const int sizes[][2] = {{480, 360}, {320, 240}, {240, 180}, {200, 150}, {180, 240}, {240, 320},
                            {120, 30},  {100, 80},  {60, 200},  {20, 100},  {16, 100},  {640, 480}};
    const npkivfont_t bold = {[](void *, const char *, int length) { return length * 7; }, nullptr, 11, 2};
    npkivview_t receiving = View(1, "Download pending. At 1 of 2.", 1, 12345678, 27100000);
    receiving.rate = 1234567;
    npkivview_t requesting = receiving;
    // Keeps the sizes and the rate of the receiving view, so only the phase tells the two apart.
    requesting.download = PLUG_VIEWDL_REQUESTING;
    const npkivview_t views[] = {
        View(0, ""),
        View(0, "Engine download failed. Try later, or fix internet connection."),
        View(0, "Unable to determine engine to run. Plugin is not correctly installed."),
        View(0, "pipe error"),
        receiving,
        requesting,
        View(1, "Download completed!"),
        View(1, "An engine's status line that runs on and on, far wider than any of the windows here"),
    };
    for (const npkivfont_t *font : {&kFixed, &bold}) {
        for (const auto &size : sizes) {
            for (const npkivview_t &view : views) {
                const int w = size[0], h = size[1];
                SCOPED_TRACE(testing::Message() << w << " x " << h << " \"" << view.status << "\"");
                npkivlayout_t layout;
                NPKIV_LayOut(&view, 1, w, h, font, 0, &layout);
                // Lets the first line start at row 0; each later line must start strictly below
                // the one before.
                int previousbottom = -1;
                for (int i = 0; i < layout.lines; i++) {
                    // Both fonts ignore the first argument, so null will do here.
                    int textwidth = font->width(nullptr, layout.line[i], static_cast<int>(strlen(layout.line[i])));
                    int top = layout.liney[i] - font->ascent, bottom = layout.liney[i] + font->descent;
                    EXPECT_GE(layout.linex[i], 8) << layout.line[i];
                    EXPECT_LE(layout.linex[i] + textwidth, w - 8) << layout.line[i];
                    EXPECT_GE(top, layout.band.y) << layout.line[i];
                    EXPECT_LE(bottom, h) << layout.line[i];
                    EXPECT_GT(top, previousbottom) << layout.line[i];
                    previousbottom = bottom;
                }
                if (layout.bar.width && layout.lines) {
                    EXPECT_LT(layout.bar.y + layout.bar.height, layout.liney[0] - font->ascent);
                }
                // Also covers a bar that stands without any text.
                if (layout.bar.width) {
                    EXPECT_GE(layout.bar.y, layout.band.y);
                }
            }
        }
    }
}

TEST(LayOutTest, SmallWindowsDropWhatDoesNotFit)
{
    npkivview_t view = View(1, "Download pending. At 1000 of 5000.", 1, 1000, 5000);
    // Shared by the three calls, so the zeros expected after the second cannot be left over from
    // the first, which laid out a line.
    npkivlayout_t layout;
    // Room for one line only: no bar, the first line stays.
    NPKIV_LayOut(&view, 0, 120, 30, &kFixed, 0, &layout);
    // One line needs 13 pixels and two margins, 29 of the 30; a second would need 15 more. Across,
    // 104 pixels hold 17 characters, so the text breaks after "the".
    EXPECT_EQ(LinesOf(layout), (std::vector<std::string>{"Downloading the"}));
    EXPECT_EQ(layout.bar.width, 0);
    // Nothing at all in a window smaller than the margins.
    NPKIV_LayOut(&view, 0, 16, 100, &kFixed, 0, &layout);
    // Two margins of 8 use up all 16 pixels of width, however tall the window is.
    EXPECT_EQ(layout.lines, 0);
    EXPECT_EQ(layout.band.height, 0);
    // Without a font the bar still shows, on its own band.
    npkivfont_t none = {nullptr, nullptr, 0, 0};
    NPKIV_LayOut(&view, 0, 320, 240, &none, 0, &layout);
    EXPECT_EQ(layout.lines, 0);
    // With no text below it, the bar moves down to the bottom margin.
    EXPECT_EQ(layout.bar.y + layout.bar.height, 240 - 8);
    EXPECT_EQ(layout.band.y, layout.bar.y - 8);
}

}  // namespace
