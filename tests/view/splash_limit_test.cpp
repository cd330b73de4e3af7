// A splash body is held to PLUG_SPLASH_MAX_BYTES however it is framed: an
// announced length above the limit fails at the head, a body without a
// length (plain or chunked) fails as soon as it has passed the limit, and a
// picture of exactly the limit is shown.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <string>

#include "http/download.h"
#include "image_fixtures.h"
#include "plugin/plug_context.h"
#include "plugin/plug_splash.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "test_support.h"

namespace {


constexpr size_t kLimit = PLUG_SPLASH_MAX_BYTES;

void StatusChanged(void *) {}
plugbrowserfuncs_t funcs = {nullptr, StatusChanged};

void PutBE32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
}

// A 2 x 2 PNG grown to exactly size bytes with private ancillary chunks
// before its IEND, which decoders skip (libpng refuses a single chunk of
// more than about 8 MB, so the padding comes in pieces of 1 MiB).
std::string PngOfSize(size_t size)
{
    kivimg::Picture p;
    p.width = p.height = 2;
    for (int i = 0; i < 4; i++)
        p.pixels.insert(p.pixels.end(), {200, 40, 10, 255});
    kivimg::Bytes png = kivimg::PngFromPicture(p, false);
    std::string head(png.begin(), png.end() - 12), iend(png.end() - 12, png.end());
    std::string padding;
    size_t left = size - head.size() - iend.size();
    while (left) {
        EXPECT_GE(left, 12u) << "no room for a chunk's frame";
        size_t data = std::min<size_t>(left - 12, 1u << 20);
        std::string chunk = "paDd" + std::string(data, 'p');
        PutBE32(padding, static_cast<uint32_t>(data));
        padding += chunk;
        PutBE32(padding, static_cast<uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef *>(chunk.data()), static_cast<uInt>(chunk.size()))));
        left -= data + 12;
    }
    return head + padding + iend;
}

// The body's chunks without the last chunk: the body has not ended.
std::string Unended(const std::string &chunked)
{
    return chunked.substr(0, chunked.size() - 5);  // "0\r\n\r\n"
}

// The server holds the connection after its reply until it is destroyed:
// a download that ends meanwhile did not wait for the end of the body.
constexpr int kStallMs = 10 * 60 * 1000;

TEST(SplashLimitTest, BodiesAreHeldToTheLimitHoweverTheyAreFramed)
{
    const std::string atlimit = PngOfSize(kLimit);
    ASSERT_EQ(atlimit.size(), kLimit);
    const std::string over(kLimit + 1, 'x');
    const std::string type = "Content-Type: image/png\r\n";
    const std::string chunkedhead = kivtest::Head("200 OK", type + "Transfer-Encoding: chunked\r\n");
    auto length = [&](size_t n) { return kivtest::Head("200 OK", type + "Content-Length: " + std::to_string(n) + "\r\n"); };
    const struct Case {
        const char *name;
        kivtest::Script reply;
        bool shown;              // the picture is shown; else the download fails
        int64_t maxreceived;     // the most body bytes the client may have taken
    } cases[] = {
        {"announced one byte over the limit", {{length(kLimit + 1), kStallMs}}, false, 0},
        {"announced far over the limit", {{length(kLimit * 64), kStallMs}}, false, 0},
        {"unannounced body one byte over", {{kivtest::Head("200 OK", type) + over, kStallMs}}, false,
         static_cast<int64_t>(kLimit + 1)},
        // Each chunk fits; the one that would pass the limit is refused at
        // its size line.
        {"chunked body one byte over", {{chunkedhead + Unended(kivtest::Chunked(over, 1 << 20)), kStallMs}}, false,
         static_cast<int64_t>(kLimit)},
        {"announced exactly at the limit", {{length(kLimit) + atlimit, 0}}, true, static_cast<int64_t>(kLimit)},
        {"unannounced exactly at the limit, ended by the close", {{kivtest::Head("200 OK", type) + atlimit, 0}}, true,
         static_cast<int64_t>(kLimit)},
        {"chunked exactly at the limit", {{chunkedhead + kivtest::Chunked(atlimit, 1 << 20), 0}}, true,
         static_cast<int64_t>(kLimit)},
    };
    Plug_GetFuncs(1);
    int host = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::ScriptServer server({c.reply});
        kivtest::LogCapture log;
        pluginctx_t *ctx = Plug_CreateContext(&host, &funcs);
        ASSERT_NE(ctx, nullptr);
        Plug_SetString(ctx, Plug_FindProp(ctx, "splash"), server.url("/splash.png").c_str());

        // The download has ended, and its completion has cleared or
        // installed the picture.
        download_t *dl = nullptr;
        int status = DLS_PENDING;
        int width = 0;
        kivtest::WaitFor([&] {
            dl = Sys_AtomicLoad(&ctx->splashdl);
            status = dl ? Sys_AtomicLoad(&dl->status) : DLS_PENDING;
            Plug_LockPlugin(ctx, 1);
            width = ctx->splashdata ? ctx->splashwidth : 0;
            Plug_LockPlugin(ctx, 0);
            return c.shown ? width == 2 : status == DLS_FAILED;
        });
        if (c.shown) {
            EXPECT_EQ(width, 2) << "the picture at the limit is shown";
            EXPECT_EQ(status, DLS_COMPLETE);
        } else {
            EXPECT_EQ(status, DLS_FAILED) << "the download ended while the server still held the connection";
            EXPECT_EQ(width, 0);
            EXPECT_NE(log.text().find("HTTP: request exceeds size limit"), std::string::npos) << log.text();
        }
        if (dl) {
            EXPECT_LE(Sys_AtomicLoad(&dl->completed), c.maxreceived);
        }
        Plug_DestroyContext(ctx);
    }
}

}  // namespace
