// Installing the plug-in with the install rules of this build tree. The
// Debian package made from them is checked by tests/package/check_debs.sh
// and debian/tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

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

}  // namespace
