// Which library the decoders bind. Binding happens once per process, so
// every scenario runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image/img_jpeg.h"
#include "image/img_png.h"
#include "image/jpeg_bind.h"
#include "image/png_bind.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;

const char *const kMissing = "/nonexistent/libkiv_no_such_library.so";

// Width and height differ, so a mix-up of the two would fail. The pixels can be freed first
// because only the pointer's being null is looked at afterwards.
bool DecodesPng()
{
    Bytes png = kivimg::PngFromPicture(kivimg::MakePicture(5, 3, false), false);
    int w = 0, h = 0;
    unsigned char *px = ReadPNGFile(png.data(), static_cast<int>(png.size()), &w, &h, "t");
    free(px);
    return px != nullptr && w == 5 && h == 3;
}

bool DecodesJpeg()
{
    Bytes jpeg = kivimg::JpegFromPicture(kivimg::MakePicture(5, 3, false));
    int w = 0, h = 0;
    unsigned char *px = ReadJPEGFile(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h);
    free(px);
    return px != nullptr && w == 5 && h == 3;
}

// Reports a failed check on standard error and leaves with status 1.
void Check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        // _exit skips the exit handlers that the child took over from the test process.
        _exit(1);
    }
}

void PngFallsBackToTheSoname()
{
    // The development name leads to a library of another release.
    libpng_names[0] = KIV_FAKEPNG;
    // Only the first name is replaced; the names after it stay in place for the fallback.
    Check(LibPNG_Init() == 1, "libpng bound");
    Check(DecodesPng(), "PNG decodes with the soname's library");
    _exit(0);
}

void PngMissingIsReportedOnce()
{
    libpng_names[0] = kMissing;
    // The null ends the list, so there is no second name to fall back to.
    libpng_names[1] = nullptr;
    kivtest::CaptureFd first(2);
    Check(!DecodesPng(), "no PNG without libpng");
    std::string text = first.Finish();
    const std::string tail = "Unable to load libpng.so\n";
    // The size must be strictly greater, because the loader's own message has to stand before this
    // tail.
    Check(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
          "first call names libpng.so after the loader's message");
    // A second capture, so that the text of the first call cannot count against the later ones.
    kivtest::CaptureFd later(2);
    Check(!DecodesPng() && LibPNG_Init() == 0, "later calls fail too");
    Check(later.Finish().empty(), "later calls are silent");
    _exit(0);
}

void JpegFallsBackToTheSoname()
{
    libjpeg_names[0] = KIV_FAKEJPEG;
    // No init call comes first: the decoder has to bind the library by itself.
    Check(DecodesJpeg(), "JPEG decodes with the soname's library");
    _exit(0);
}

void JpegInitRetriesUntilALibraryBinds()
{
    // Filled with nulls, so the copy ends itself for up to seven names. The list is cut to one
    // missing name below and restored from here later.
    const char *saved[8] = {};
    for (int i = 0; libjpeg_names[i]; i++)
        saved[i] = libjpeg_names[i];
    libjpeg_names[0] = kMissing;
    libjpeg_names[1] = nullptr;
    kivtest::CaptureFd err(2);
    Check(!DecodesJpeg(), "no JPEG without libjpeg");
    Check(LibJPEG_Init() == 0, "init fails without libjpeg");
    for (int i = 0; saved[i]; i++)
        libjpeg_names[i] = saved[i];
    // The failure before must not be remembered: the same process has to bind once the names are
    // back.
    Check(LibJPEG_Init() == 1, "a later init binds the library");
    // Gives standard error back before the last check, whose message would otherwise go into the
    // capture.
    err.Finish();
    Check(DecodesJpeg(), "JPEG decodes once bound");
    _exit(0);
}

TEST(LibraryBinding, PngDevelopmentNameOfAnotherReleaseFallsBackToTheSoname)
{
    // The status is 0 only if the scenario reaches its last line, since a failed check leaves with
    // 1.
    EXPECT_EXIT(PngFallsBackToTheSoname(), ::testing::ExitedWithCode(0), "");
}

TEST(LibraryBinding, PngMissingIsReportedOnce)
{
    EXPECT_EXIT(PngMissingIsReportedOnce(), ::testing::ExitedWithCode(0), "");
}

TEST(LibraryBinding, JpegDevelopmentNameOfAnotherReleaseFallsBackToTheSoname)
{
    EXPECT_EXIT(JpegFallsBackToTheSoname(), ::testing::ExitedWithCode(0), "");
}

TEST(LibraryBinding, JpegInitRetriesUntilALibraryBinds)
{
    EXPECT_EXIT(JpegInitRetriesUntilALibraryBinds(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
