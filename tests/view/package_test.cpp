// Installing the plug-in: the install rules of this build tree, and its
// Debian package installed into a clean root, from where our host loads it.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <string>

#include "host_process.h"
#include "test_support.h"

namespace {

// Runs a shell command; its output goes to the file, its exit status back.
int Shell(const std::string &command, const std::string &log)
{
    int status = system((command + " >" + log + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string &text)
{
    return "'" + text + "'";
}

// Mode bits of a regular file, -1 when there is none.
int FileMode(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

const char kPluginPath[] = "/lib/mozilla/plugins/npkivarena.so";

TEST(InstallTest, SystemWideAndIntoTheUsersFolder)
{
    kivtest::TempDir dir;
    std::string log = dir.file("log");
    std::string install = Quote(KIV_CMAKE) + " --install " + Quote(KIV_BUILD_DIR);

    // System-wide, below the prefix; nothing in the user's folder.
    ASSERT_EQ(Shell("HOME=" + Quote(dir.file("home")) + " " + install + " --prefix " + Quote(dir.file("usr")), log), 0)
        << kivtest::ReadFile(log);
    EXPECT_EQ(FileMode(dir.file("usr") + kPluginPath), 0644) << "mapped by the browser, never executed";
    EXPECT_EQ(kivtest::ReadFile(dir.file("usr") + kPluginPath), kivtest::ReadFile(KIV_PLUGIN_PATH));
    EXPECT_EQ(FileMode(dir.file("home/.mozilla/plugins/npkivarena.so")), -1);

    // One command for the user's own folder, which it creates.
    ASSERT_EQ(Shell("HOME=" + Quote(dir.file("home")) + " " + install + " --component user", log), 0)
        << kivtest::ReadFile(log);
    EXPECT_EQ(FileMode(dir.file("home/.mozilla/plugins/npkivarena.so")), 0644);
    EXPECT_EQ(kivtest::ReadFile(dir.file("home/.mozilla/plugins/npkivarena.so")), kivtest::ReadFile(KIV_PLUGIN_PATH));
    // Without a home there is no folder to install into.
    EXPECT_NE(Shell("env -u HOME " + install + " --component user", log), 0);
}

// The package, built once from this build tree for the cases below, with the
// debug-information file CPack leaves beside it.
class PackageTest : public kivtest::XvfbTest {
protected:
    static void SetUpTestSuite()
    {
        // dpkg runs ldconfig and start-stop-daemon, which a normal user's
        // PATH may not reach.
        kivtest::AddSbinToPath();
        out_ = new kivtest::TempDir;
        std::string log = out_->file("log");
        if (Shell(Quote(KIV_CPACK) + " --config " + Quote(std::string(KIV_BUILD_DIR) + "/CPackConfig.cmake") +
                      " -B " + Quote(out_->path()),
                  log) != 0) {
            cpacklog_ = kivtest::ReadFile(log);
            return;
        }
        if (DIR *out = opendir(out_->path().c_str())) {
            while (dirent *e = readdir(out)) {
                std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
                    deb_ = out_->file(name);
            }
            closedir(out);
        }
        cpacklog_ = kivtest::ReadFile(log);
    }
    static void TearDownTestSuite()
    {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override
    {
        if (system("command -v dpkg-deb >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dpkg is not installed";
        ASSERT_FALSE(deb_.empty()) << cpacklog_;
        kivtest::XvfbTest::SetUp();
    }
    // Output of a command that must succeed.
    static std::string Output(const std::string &command)
    {
        std::string file = out_->file("output");
        EXPECT_EQ(Shell(command, file), 0) << command << "\n" << kivtest::ReadFile(file);
        return kivtest::ReadFile(file);
    }

    static kivtest::TempDir *out_;
    static std::string deb_;
    static std::string cpacklog_;
};

kivtest::TempDir *PackageTest::out_ = nullptr;
std::string PackageTest::deb_;
std::string PackageTest::cpacklog_;

TEST_F(PackageTest, ShipsAStrippedHardenedPluginWithItsDebugFileBeside)
{
    kivtest::TempDir dir;
    Output("dpkg-deb -x " + Quote(deb_) + " " + Quote(dir.path()));
    std::string plugin = dir.path() + "/usr" + kPluginPath;
    ASSERT_EQ(FileMode(plugin), 0644);

    // No debug information in the shipped copy; all of it in the file
    // beside the package, which the copy names and whose build id it shares.
    std::string sections = Output("readelf -W -S " + Quote(plugin));
    EXPECT_EQ(sections.find(".debug_"), std::string::npos) << sections;
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << sections;
    EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos) << sections;
    std::string debug = out_->file("npkivarena.so.debug");
    EXPECT_NE(Output("readelf -W -S " + Quote(debug)).find(".debug_info"), std::string::npos);
    auto buildid = [](const std::string &notes) {
        size_t at = notes.find("Build ID: ");
        return at == std::string::npos ? std::string() : notes.substr(at, notes.find('\n', at) - at);
    };
    std::string id = buildid(Output("readelf -n " + Quote(plugin)));
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(buildid(Output("readelf -n " + Quote(debug))), id);

    // Hardened as Debian's own packages: every symbol bound at load, and
    // fortified libc calls. (Sanitizer builds go without.)
    if (!KIV_HARDENED)
        return;
    std::string dynamic = Output("readelf -W -d " + Quote(plugin));
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    EXPECT_NE(Output("readelf -W --dyn-syms " + Quote(plugin)).find("_chk@"), std::string::npos)
        << "no fortified calls";

    // The change log and copyright file where dpkg and lintian look.
    std::string doc = dir.path() + "/usr/share/doc/browser-plugin-kivarena/";
    EXPECT_EQ(FileMode(doc + "copyright"), 0644);
    EXPECT_NE(Output("gzip -dc " + Quote(doc + "changelog.gz")).find("browser-plugin-kivarena (1.0.0)"),
              std::string::npos);
}

TEST_F(PackageTest, LintianFindsNoErrorsOrWarnings)
{
    if (system("command -v lintian >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lintian is not installed";
    std::string log = out_->file("lintian");
    EXPECT_EQ(Shell("lintian --fail-on error,warning --no-tag-display-limit " + Quote(deb_), log), 0)
        << kivtest::ReadFile(log);
}

// Every library the plug-in records as needed (the C and C++ runtimes) is
// the package's dependency: the package that holds it on this machine is
// named in Depends, whether dpkg-shlibdeps made the list or not.
TEST_F(PackageTest, DependsOnThePackageOfEveryLibraryThePluginNeeds)
{
    kivtest::TempDir dir;
    Output("dpkg-deb -x " + Quote(deb_) + " " + Quote(dir.path()));
    std::string dynamic = Output("readelf -W -d " + Quote(dir.path() + "/usr" + kPluginPath));
    std::string depends = Output("dpkg-deb -f " + Quote(deb_) + " Depends");
    size_t found = 0;
    for (size_t at = dynamic.find("(NEEDED)"); at != std::string::npos; at = dynamic.find("(NEEDED)", at + 1)) {
        size_t open = dynamic.find('[', at), close = dynamic.find(']', open);
        ASSERT_NE(close, std::string::npos) << dynamic;
        std::string lib = dynamic.substr(open + 1, close - open - 1);
        if (lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0 || lib.rfind("libtsan", 0) == 0)
            continue;  // a sanitizer build's runtime, never packaged
        SCOPED_TRACE(lib);
        // The library of this machine's own architecture, not a 32-bit copy.
        std::string owner = Output("dpkg-query -S '*x86_64-linux-gnu/" + lib + "' | head -1 | cut -d: -f1");
        while (!owner.empty() && isspace(static_cast<unsigned char>(owner.back())))
            owner.pop_back();
        ASSERT_FALSE(owner.empty());
        EXPECT_NE(depends.find(owner), std::string::npos) << owner << " in " << depends;
        found++;
    }
    EXPECT_GE(found, 2u) << "the C and C++ runtimes at least\n" << dynamic;
}

TEST_F(PackageTest, InstallsIntoACleanRootWhereTheHostLoadsIt)
{
    kivtest::TempDir dir;
    std::string log = dir.file("log");
    std::string deb = deb_;

    // The libraries the plug-in loads at run time are named, beside the C
    // library, whose version dpkg-shlibdeps takes from the plug-in; those it
    // works without are recommended.
    ASSERT_EQ(Shell("dpkg-deb -f " + Quote(deb) + " Package Depends Recommends", dir.file("fields")), 0);
    std::string fields = kivtest::ReadFile(dir.file("fields"));
    EXPECT_NE(fields.find("Package: browser-plugin-kivarena"), std::string::npos) << fields;
    auto field = [&](const char *name) {
        size_t at = fields.find(std::string(name) + ": ");
        return at == std::string::npos ? std::string() : fields.substr(at, fields.find('\n', at) - at);
    };
    for (const char *package : {"libx11-6", "libpng16-16", "libjpeg62-turbo", "libssl3", "libc6 (>= "})
        EXPECT_NE(field("Depends").find(package), std::string::npos) << package << " in " << fields;
    for (const char *package : {"libxt6", "libxext6"})
        EXPECT_NE(field("Recommends").find(package), std::string::npos) << package << " in " << fields;
    EXPECT_EQ(field("Depends").find("libxt6"), std::string::npos) << fields;

    // A clean root with an empty package database of its own; the
    // dependencies are this machine's, not the root's.
    std::string root = dir.file("root");
    for (const char *sub : {"", "/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/updates", "/var/lib/dpkg/info"})
        ASSERT_EQ(mkdir((root + sub).c_str(), 0755), 0) << sub;
    kivtest::WriteFile(root + "/var/lib/dpkg/status", "");
    std::string dpkg = "dpkg --root=" + Quote(root) + " --force-not-root --force-depends";
    ASSERT_EQ(Shell(dpkg + " --install " + Quote(deb), log), 0) << kivtest::ReadFile(log);
    std::string plugin = root + "/usr" + kPluginPath;
    ASSERT_EQ(FileMode(plugin), 0644);
    ASSERT_EQ(Shell(dpkg + " --status browser-plugin-kivarena", dir.file("status")), 0);
    EXPECT_NE(kivtest::ReadFile(dir.file("status")).find("install ok installed"), std::string::npos);

    // The host loads the installed copy and shows the placeholder.
    kivtest::WriteFile(dir.file("page.html"), "<embed type=application/x-kivplugin width=160 height=120>");
    {
        kivtest::HostProcess host(display_name(), dir.file("page.html"), {"HOME=" + dir.path()},
                                  {"--plugin", plugin});
        // Until the placeholder has been drawn, bounded.
        for (int i = 0; i < 150; i++) {
            EXPECT_EQ(host.Send("snapshot 0 " + dir.file("shot.ppm")), "ok 160x120");
            if (kivtest::ReadFile(dir.file("shot.ppm")).find("\x1d\x20\x26") != std::string::npos)
                break;
            host.Send("sleep 0.1");
        }
        EXPECT_EQ(host.Send("quit"), "bye");
        int status = host.Finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.Log();
        EXPECT_NE(host.Log().find("plug-in \"Kivarena\""), std::string::npos) << host.Log();
        EXPECT_NE(host.Log().find("NPP_New -> 0"), std::string::npos) << host.Log();
    }
    std::string shot = kivtest::ReadFile(dir.file("shot.ppm"));
    EXPECT_NE(shot.find("\x1d\x20\x26"), std::string::npos) << "the placeholder's background";

    // Removing the package takes the plug-in away again.
    ASSERT_EQ(Shell(dpkg + " --remove browser-plugin-kivarena", log), 0) << kivtest::ReadFile(log);
    EXPECT_EQ(FileMode(plugin), -1);
}

}  // namespace
