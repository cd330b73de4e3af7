// The host's page reader, URL resolution and fetching.
#include <gtest/gtest.h>

#include "host/host_fetch.h"
#include "host/host_page.h"
#include "host_process.h"
#include "test_support.h"

namespace {

using namespace kivhost;

// The entries are split by semicolons, each a type, its extensions and a description. The
// extensions matter to tags without a type attribute.
const char kMime[] =
    "text/x-quaketvident:qtv:QTV Stream Description;application/x-multiviewdemo:mvd:Multiview "
    "Demo;application/x-kivplugin:kmf:KIV Engine Plugin";

// Finds the tags of a page that one of the three types in kMime would handle.
std::vector<PageTag> Tags(const std::string &html)
{
    return Page_FindPluginTags(html, Page_ParseMimeDescription(kMime));
}

// The empty entry between the two semicolons is skipped, which leaves three. An empty extension
// field gives an empty list, and e/f shows that a type may stand alone.
TEST(PageTest, MimeDescription)
{
    auto mimes = Page_ParseMimeDescription("a/b:x,y:First;c/d::Second;;e/f");
    ASSERT_EQ(mimes.size(), 3u);
    EXPECT_EQ(mimes[0].type, "a/b");
    EXPECT_EQ(mimes[0].extensions, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(mimes[0].description, "First");
    EXPECT_TRUE(mimes[1].extensions.empty());
    EXPECT_EQ(mimes[2].type, "e/f");
    EXPECT_EQ(Page_ParseMimeDescription(kMime).size(), 3u);
}

// The tag name comes out in lower case, but attribute names keep their spelling, as Type and
// STREAM show. Entities are decoded: &#x263a; becomes the three UTF-8 bytes e2 98 ba. An attribute
// without a value gets an empty one.
TEST(PageTest, EmbedAttributesInDocumentOrder)
{
    auto tags = Tags(
        "<html><body><EMBED Type=\"application/x-kivplugin\" width=640 height='480' game=q1 "
        "playername=\"A &amp; B &#x263a;\" map=e1m1 STREAM=x hidden></body>");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].tag, "embed");
    EXPECT_EQ(tags[0].mimetype, "application/x-kivplugin");
    Attributes want = {{"Type", "application/x-kivplugin"}, {"width", "640"}, {"height", "480"},
                       {"game", "q1"}, {"playername", "A & B \xe2\x98\xba"}, {"map", "e1m1"},
                       {"STREAM", "x"}, {"hidden", ""}};
    EXPECT_EQ(tags[0].attributes, want);
}

// Without a type the extension decides, with the query cut off and case ignored: final.MVD?x=1
// counts as mvd. An object that is taken hides its content, and the inner </object> must not end
// the outer one, or the count of nested objects would be off. An object of a foreign type is
// passed over, so its fallback is searched.
TEST(PageTest, WhichTagsAreTaken)
{
    const struct {
        const char *what;
        const char *html;
        std::vector<std::string> types;
    } cases[] = {
        {"other types", "<embed type='video/mp4'><object type=\"application/pdf\"></object>", {}},
        {"by extension", "<embed src=\"demos/final.MVD?x=1\"><object data=a.qtv></object>",
         {"application/x-multiviewdemo", "text/x-quaketvident"}},
        {"type with parameters", "<embed type='Application/X-KivPlugin; v=1'>", {"application/x-kivplugin"}},
        {"comments and scripts", "<!-- <embed type=application/x-kivplugin> --><script>var s='<embed "
                                 "type=application/x-kivplugin>';</script><embed type=text/x-quaketvident>",
         {"text/x-quaketvident"}},
        {"an object's fallback", "<object type=application/x-kivplugin><embed type=application/x-kivplugin>"
                                 "<object type=application/x-kivplugin></object></object><embed "
                                 "type=application/x-multiviewdemo>",
         {"application/x-kivplugin", "application/x-multiviewdemo"}},
        {"a foreign object's fallback", "<object type=video/x-other><embed type=application/x-kivplugin></object>",
         {"application/x-kivplugin"}},
        {"a cut page", "<embed type=application/x-kivplugin game=\"q1", {"application/x-kivplugin"}},
        {"no tags", "<p>a < b</p>", {}},
    };
    for (auto &c : cases) {
        std::vector<std::string> types;
        for (auto &tag : Tags(c.html))
            types.push_back(tag.mimetype);
        // Comparing whole lists checks the number and the order of the tags as well as their
        // types.
        EXPECT_EQ(types, c.types) << c.what;
    }
}

// The data attribute becomes the source, as src does for an embed. A param without a name is
// dropped, so "lost" appears nowhere.
TEST(PageTest, ObjectParams)
{
    auto tags = Tags(
        "<object type=\"application/x-kivplugin\" data=\"x.kmf\" id=o>"
        "<param name=\"server\" value=\"10.0.0.1:27500\"><PARAM NAME=game VALUE=qw><param value=lost>"
        "</object>");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].source, "x.kmf");
    EXPECT_EQ(tags[0].params, (Attributes{{"server", "10.0.0.1:27500"}, {"game", "qw"}}));
}

// A relative reference replaces what follows the base's last slash. For ../c/./d.kmf against
// /a/b.html, the directory /a/ goes up to /, the single dot vanishes and /c/d.kmf remains. A
// reference starting with // keeps only the scheme.
TEST(UrlTest, Resolve)
{
    const struct {
        const char *base, *ref, *want;
    } cases[] = {
        {"http://h:8/a/b.html", "c.kmf", "http://h:8/a/c.kmf"},
        {"http://h:8/a/b.html", "/c.kmf", "http://h:8/c.kmf"},
        {"http://h:8/a/b.html", "../c/./d.kmf?q=1", "http://h:8/c/d.kmf?q=1"},
        {"http://h:8", "c", "http://h:8/c"},
        {"http://h/a/b.html", "//other/x", "http://other/x"},
        {"http://h/a/b.html", "file:///etc/x", "file:///etc/x"},
        {"file:///tmp/p/page.html", "e.kmf", "file:///tmp/p/e.kmf"},
        {"http://h/a/b.html?x", "#top", "http://h/a/b.html#top"},
    };
    for (auto &c : cases)
        EXPECT_EQ(Url_Resolve(c.base, c.ref), c.want) << c.base << " + " << c.ref;
    // The path is taken as it is; the space does not become %20.
    EXPECT_EQ(Url_FromPath("/tmp/a b.html"), "file:///tmp/a b.html");
}

// The length of 5 is given because the data starts with a NUL, which would otherwise end the
// string at once. The file is stored with a space and asked for with %20, so the fetch has to
// decode the path.
TEST(FetchTest, FileUrls)
{
    kivtest::TempDir dir;
    kivtest::WriteFile(dir.file("a b.bin"), std::string("\0data", 5));
    FetchResult r = Fetch_Url("file://" + dir.file("a%20b.bin"), nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, std::string("\0data", 5));
    EXPECT_FALSE(Fetch_Url("file://" + dir.file("missing"), nullptr).ok);
    EXPECT_FALSE(Fetch_Url("gopher://x/", nullptr).ok);
}

TEST(FetchTest, HttpReplies)
{
    kivtest::LoopbackServer server;
    server.Serve("/ok", "hello", "text/plain; charset=utf-8");
    // The Location has no host, so it must be resolved against the URL that was asked for. The
    // result's url is then the final one, not /moved.
    server.Route("/moved", "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n");
    // Redirects to itself, so the fetch has to give up at some point instead of following forever.
    server.Route("/loop", "HTTP/1.1 301 Moved\r\nLocation: /loop\r\n\r\n");
    // Promises 10 bytes and sends 3. With no length, as in /close, the end of the connection ends
    // the body and the fetch succeeds.
    server.Route("/short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    server.Route("/close", "HTTP/1.0 200 OK\r\n\r\nuntil the end");
    server.Route("/junk", "not http at all");

    FetchResult ok = Fetch_Url(server.Url("/ok"), nullptr);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.body, "hello");
    // The type is given without its charset parameter.
    EXPECT_EQ(ok.mimetype, "text/plain");
    EXPECT_NE(ok.headers.find("Content-Length: 5"), std::string::npos);

    FetchResult moved = Fetch_Url(server.Url("/moved"), nullptr);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.url, server.Url("/ok"));
    EXPECT_EQ(Fetch_Url(server.Url("/close"), nullptr).body, "until the end");

    // No route exists for /missing, so the server answers 404, which counts as a failed fetch like
    // the broken replies.
    for (const char *bad : {"/loop", "/short", "/junk", "/missing"})
        EXPECT_FALSE(Fetch_Url(server.Url(bad), nullptr).ok) << bad;
    EXPECT_FALSE(Fetch_Url("http://127.0.0.1:1/", nullptr).ok);
}

}  // namespace
