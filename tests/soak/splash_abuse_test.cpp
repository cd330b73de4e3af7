// Hostile splash servers and picture bombs as `splash`, given as tag
// attributes and through page script: an endless head or body, a body over
// the splash limit, a stall mid-body, and small files that declare 23000 x
// 23000 pixels. While they are at it and when the instances are destroyed,
// no call holds the browser's thread for long, nothing of a picture is
// shown, every server is let go, and the host's peak memory stays far below
// what a bomb or an unbounded body would cost.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <functional>

#include "hostile_server.h"
#include "image_fixtures.h"
#include "soak_support.h"
#include "test_support.h"

namespace {

using kivsoak::Feed;
using kivsoak::HostileServer;
using kivtest::Rgb8;
using Clock = std::chrono::steady_clock;

const Rgb8 kRed = {255, 0, 0};
// The host lays the instances' windows out side by side on a screen 1024
// wide: nine of these fit.
constexpr int kWidth = 96, kHeight = 72;
// Either bomb costs 2 GB once decoded, and an unbounded body grows at the
// loopback's speed; the host with all of these cases peaks at some 25 MiB,
// and at some 330 MiB under AddressSanitizer, whose allocator holds up to
// 256 MiB of freed memory back.
constexpr long kPeakBoundKiB = 1024 * 1024;

std::string Text(const kivimg::Bytes &b)
{
    return std::string(b.begin(), b.end());
}

std::string RedPicture(bool jpeg)
{
    kivimg::Picture p;
    p.width = 64;
    p.height = 48;
    for (int i = 0; i < p.width * p.height; i++)
        p.pixels.insert(p.pixels.end(), {255, 0, 0, 255});
    return Text(jpeg ? kivimg::JpegFromPicture(p, 95) : kivimg::PngFromPicture(p, false));
}

void PutBE32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
}

std::string PngChunk(const char *type, const std::string &data)
{
    std::string out;
    PutBE32(out, static_cast<uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    PutBE32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                             static_cast<uInt>(body.size()))));
    return out;
}

// A real, complete grey PNG of side x side black pixels (a multiple of 1000
// rows), about 514 KiB for 23000: what a decoder without a size limit would
// decode into 2 GB. The compressed rows are made once for 1000 rows and
// repeated: after a full flush the compressor starts afresh, so every block
// of equal rows compresses to the same bytes.
std::string PngOfZeros(uint32_t side)
{
    const uInt blockrows = 1000;
    std::vector<Bytef> block(static_cast<size_t>(side + 1) * blockrows, 0);
    std::vector<Bytef> out(compressBound(static_cast<uLong>(block.size())) + 64);
    z_stream z = {};
    deflateInit(&z, 9);
    auto deflated = [&](Bytef *in, uInt size, int flush) {
        z.next_in = in;
        z.avail_in = size;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        return std::string(reinterpret_cast<char *>(out.data()), out.size() - z.avail_out);
    };
    std::string first = deflated(block.data(), static_cast<uInt>(block.size()), Z_FULL_FLUSH);
    std::string again = deflated(block.data(), static_cast<uInt>(block.size()), Z_FULL_FLUSH);
    std::string end = deflated(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    end.resize(end.size() - 4);  // its checksum covers only two blocks
    uLong blocksum = adler32(1, block.data(), static_cast<uInt>(block.size()));
    uLong sum = blocksum;
    std::string idat = first;
    for (uint32_t rows = blockrows; rows < side; rows += blockrows) {
        idat += again;
        sum = adler32_combine(sum, blocksum, static_cast<z_off_t>(block.size()));
    }
    idat += end;
    PutBE32(idat, static_cast<uint32_t>(sum));

    std::string ihdr;
    PutBE32(ihdr, side);
    PutBE32(ihdr, side);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, not interlaced
    return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

std::string Head(const std::string &type, const std::string &more = "")
{
    return kivtest::Head("200 OK", "Content-Type: " + type + "\r\n" + more);
}

// The first bytes, then pieces for ever (each made from its step).
Feed Endless(const std::string &first, std::function<std::string(size_t)> piece, int pausems)
{
    return [first, piece, pausems](size_t step, std::string *bytes, int *pause) {
        *bytes = step == 0 ? first : piece(step);
        *pause = step == 0 ? 0 : pausems;
        return true;
    };
}

struct SplashCase {
    const char *name;
    const char *path;
    Feed feed;
    // The server has played the hostile part (the client may still hold on).
    std::function<bool(const HostileServer::Connection &)> reached;
    bool shown = false;  // the control: its picture is shown
};

// An instance without a splash: what every hostile case must look like.
constexpr size_t kReference = 0;

std::vector<SplashCase> SplashCases()
{
    const std::string png = RedPicture(false), jpeg = RedPicture(true);
    const std::string bombpng = PngOfZeros(23000), bombjpeg = Text(kivimg::JpegDeclaring(23000, 23000));
    auto closed = [](const HostileServer::Connection &c) { return c.closed; };
    auto fed = [](const HostileServer::Connection &c) { return c.fed; };
    auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    return {
        {"no splash (reference)", "", nullptr, nullptr},
        {"complete picture (control)", "/control.png", kivsoak::Fixed(Head("image/png", length(png.size())) + png),
         fed, true},
        // Lines without end: the head limit ends it.
        {"endless head", "/endless-head.png",
         Endless("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", [filler](size_t) { return filler; }, 0), closed},
        // A line every 20 ms: the download waits in the head until destroyed.
        {"slow endless head", "/slow-head.png",
         Endless("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n",
                 [](size_t step) { return "X-Slow: " + std::to_string(step) + "\r\n"; }, 20),
         [](const HostileServer::Connection &c) { return c.sent > 200; }},
        // A picture, then bytes without end: the splash limit ends it.
        {"endless body", "/endless-body.png",
         Endless(Head("image/png") + png, [](size_t) { return std::string(65536, 'b'); }, 0), closed},
        {"body announced over the splash limit", "/announced.png",
         Endless(Head("image/png", length(1ull << 30)) + png, [](size_t) { return std::string(65536, 'b'); }, 0),
         closed},
        // Half a JPEG, which a decoder would complete.
        {"stall mid-body", "/stall.jpg",
         kivsoak::Fixed(Head("image/jpeg", length(jpeg.size())) + jpeg.substr(0, jpeg.size() / 2), true), fed},
        {"JPEG bomb (23000 x 23000)", "/bomb.jpg",
         kivsoak::Fixed(Head("image/jpeg", length(bombjpeg.size())) + bombjpeg), fed},
        {"PNG bomb (23000 x 23000)", "/bomb.png", kivsoak::Fixed(Head("image/png", length(bombpng.size())) + bombpng),
         fed},
    };
}

long PeakKiB(pid_t pid)
{
    std::string status = kivtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 7);
}

class SplashAbuseTest : public kivtest::XvfbTest {};

TEST_F(SplashAbuseTest, HostileServersAndPictureBombsShowNothingAndLetGo)
{
    const std::vector<SplashCase> cases = SplashCases();
    for (bool byscript : {false, true}) {
        SCOPED_TRACE(byscript ? "splash set by page script" : "splash as a tag attribute");
        HostileServer server;
        for (const SplashCase &c : cases)
            if (c.feed)
                server.Route(c.path, c.feed);
        kivtest::TempDir dir;
        std::string page = "<html><body>";
        for (const SplashCase &c : cases)
            page += "<embed type=application/x-kivplugin width=" + std::to_string(kWidth) + " height=" +
                    std::to_string(kHeight) + (byscript || !c.feed ? "" : " splash=" + server.Url(c.path)) + ">";
        kivtest::WriteFile(dir.file("page.html"), page + "</body></html>");
        kivtest::HostProcess host(display_name(), dir.file("page.html"), {"HOME=" + dir.path()},
                                  {"--plugin", KIV_PLUGIN_PATH});

        kivsoak::BlockWatch send(host);
        for (size_t i = kReference + 1; byscript && i < cases.size(); i++) {
            std::string url = kivsoak::ScriptQuote(server.Url(cases[i].path));
            EXPECT_EQ(send("set " + std::to_string(i) + " splash string " + url), "true");
        }

        // Every server has played its hostile part, and the control's
        // picture is on screen.
        auto reached = [&](const SplashCase &c) {
            if (!c.reached)
                return true;
            for (const HostileServer::Connection &conn : server.Connections())
                if (conn.path == c.path && c.reached(conn))
                    return true;
            return false;
        };
        auto showsred = [&](size_t i) {
            kivtest::Screenshot shot;
            Window w = static_cast<Window>(strtoul(send("window " + std::to_string(i)).c_str(), nullptr, 16));
            return kivtest::GrabWindow(dpy(), w, &shot) && kivtest::CountNear(shot, kRed, 8) > 0;
        };
        auto deadline = Clock::now() + std::chrono::seconds(60);
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(cases[i].name);
            while (!(reached(cases[i]) && (!cases[i].shown || showsred(i))) && Clock::now() < deadline)
                send("sleep 0.05");
            EXPECT_TRUE(reached(cases[i])) << "the server did not get that far";
        }

        kivtest::Screenshot reference;
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(cases[i].name);
            std::string index = std::to_string(i);
            // The browser's thread asks and resizes while the hostile
            // download (or its refused picture) is there.
            send("get " + index + " splash");
            EXPECT_EQ(send("resize " + index + " 88 66"), "ok");
            send("sleep 0.05");
            EXPECT_EQ(send("resize " + index + " " + std::to_string(kWidth) + " " + std::to_string(kHeight)), "ok");
            send("sleep 0.05");
            kivtest::Screenshot shot;
            Window w = static_cast<Window>(strtoul(send("window " + index).c_str(), nullptr, 16));
            ASSERT_TRUE(kivtest::GrabWindow(dpy(), w, &shot));
            if (i == kReference) {
                reference = shot;
            } else if (cases[i].shown) {
                EXPECT_GT(kivtest::CountNear(shot, kRed, 8), 0) << "the control's picture";
            } else {
                EXPECT_TRUE(shot.width == reference.width && shot.height == reference.height &&
                            shot.rgb == reference.rgb)
                    << "the window differs from one without a splash";
            }
        }
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(send("destroy " + std::to_string(i)), "NPERR 0");
        }
        // The plug-in let go of every server.
        deadline = Clock::now() + std::chrono::seconds(30);
        auto allclosed = [&] {
            for (const HostileServer::Connection &c : server.Connections())
                if (!c.closed)
                    return false;
            return true;
        };
        while (!allclosed() && Clock::now() < deadline)
            send("sleep 0.05");
        EXPECT_TRUE(allclosed()) << "a connection was still held after every instance was destroyed";
        long peak = PeakKiB(host.pid());
        EXPECT_LT(peak, kPeakBoundKiB) << "the host's peak memory";

        EXPECT_EQ(send("quit"), "bye");
        int status = host.Finish(30000);
        std::string log = host.Log();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log.substr(0, 8000);
        auto reports = kivsoak::SanitizerReports(log);
        EXPECT_TRUE(reports.empty()) << reports.size() << " sanitizer reports\n" << log.substr(0, 20000);
        EXPECT_NE(log.find("HTTP: response head exceeds size limit"), std::string::npos) << log.substr(0, 4000);
        EXPECT_NE(log.find("HTTP: request exceeds size limit"), std::string::npos);
        EXPECT_NE(log.find("larger than"), std::string::npos) << "the PNG bomb's refusal";
        kivsoak::Report(std::string("abuse.splash.") + (byscript ? "script" : "attribute"),
                        "max block " + std::to_string(send.longest()) + " s, host peak " + std::to_string(peak) + " KiB");
    }
}

}  // namespace
