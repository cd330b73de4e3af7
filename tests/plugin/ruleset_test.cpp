// The ruleset kept between engine starts: a start after a change to anything
// it was built from gets a ruleset that allows what the paths name now, and
// a start after no change builds nothing. The system's folders and files are
// a small tree of the test's own (plug_systemroot); what a ruleset allows is
// tried in a child that enters it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/plug_process_ruleset.h"
#include "test_support.h"

namespace {

using kivtest::TempDir;
using kivtest::WriteFile;

class RulesetTest;

struct RulesetCase {
    const char *name;
    void (*change)(RulesetTest &);
    bool rebuilds;
    std::vector<const char *> readable;    // below the test's folder
    std::vector<const char *> unreadable;
};

// Each case runs with the watch on the system's folders, and without it (as
// where no inotify watch can be had).
class RulesetTest : public ::testing::TestWithParam<std::tuple<RulesetCase, bool>> {
public:
    // A path below the test's folder.
    std::string At(const std::string &relative) const { return dir_.path() + relative; }
    // Puts a new file in place of path, as upgrades and editors do.
    void Replace(const std::string &relative, const std::string &data)
    {
        WriteFile(At(relative) + ".new", data);
        ASSERT_EQ(rename((At(relative) + ".new").c_str(), At(relative).c_str()), 0);
    }
    // Moves a folder away and makes a new one with a file in it.
    void ReplaceFolder(const std::string &relative, const std::string &file)
    {
        ASSERT_EQ(rename(At(relative).c_str(), At(relative + ".old").c_str()), 0);
        ASSERT_EQ(mkdir(At(relative).c_str(), 0755), 0);
        WriteFile(At(relative + "/" + file), "new\n");
    }
    std::string xauthority_ = "/home/.Xauthority";

protected:
    void SetUp() override
    {
        if (Plug_LandlockAbi() <= 0)
            GTEST_SKIP() << "this kernel has no Landlock";
        for (const char *folder :
             {"/root", "/root/etc", "/root/usr", "/root/usr/share", "/root/usr/share/zoneinfo", "/root/dev",
              "/root/tmp", "/root/tmp/.X11-unix", "/home", "/home/.kiv", "/run", "/run/pulse"})
            ASSERT_EQ(mkdir(At(folder).c_str(), 0755), 0) << folder;
        WriteFile(At("/root/etc/ld.so.cache"), "cache\n");
        WriteFile(At("/root/usr/share/zoneinfo/UTC"), "zone\n");
        ASSERT_EQ(symlink(At("/root/usr/share/zoneinfo/UTC").c_str(), At("/root/etc/localtime").c_str()), 0);
        WriteFile(At("/root/tmp/.X11-unix/X0"), "display\n");
        WriteFile(At("/home/.kiv/curtestgl"), "engine\n");
        WriteFile(At("/home/.Xauthority"), "cookie\n");
        WriteFile(At("/home/other-auth"), "other cookie\n");
        WriteFile(At("/run/bus"), "bus\n");
        WriteFile(At("/run/pulse/native"), "sound\n");
        root_ = At("/root");
        Plug_DropRuleset();
        plug_systemroot = root_.c_str();
        plug_rulesetwatch = std::get<1>(GetParam()) ? 1 : 0;
        fds_ = kivtest::CountOpenFds();
    }
    void TearDown() override
    {
        // Dropping the kept ruleset closes it and its watch.
        Plug_DropRuleset();
        plug_systemroot = "";
        plug_rulesetwatch = 1;
        if (!IsSkipped()) {
            EXPECT_EQ(kivtest::CountOpenFds(), fds_) << kivtest::DescribeOpenFds();
        }
    }

    // One start's ruleset, from descriptors opened as a start opens them.
    int Take()
    {
        int programfd = open(At("/home/.kiv/curtestgl").c_str(), O_RDONLY | O_CLOEXEC);
        int dirfd = open(At("/home/.kiv").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string xauthority = At(xauthority_), sound = At("/run/pulse");
        plugrulesetfor_t in = {Plug_LandlockAbi(), programfd, dirfd, 0, xauthority.c_str(), {sound.c_str()}};
        const char *why = nullptr;
        int fd = Plug_TakeRuleset(&in, &why);
        EXPECT_GE(fd, 0) << (why ? why : "");
        close(programfd);
        close(dirfd);
        return fd;
    }

    // Whether a child that entered the ruleset can read the file.
    bool CanRead(int rulesetfd, const std::string &path)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                syscall(446 /* landlock_restrict_self */, rulesetfd, 0) != 0)
                _exit(2);
            int fd = open(path.c_str(), O_RDONLY);
            char byte;
            _exit(fd >= 0 && read(fd, &byte, 1) == 1 ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the child could not enter the ruleset";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    TempDir dir_;
    std::string root_;
    int fds_ = 0;
};

const RulesetCase ruleset_cases[] = {
    {"NothingChanged", [](RulesetTest &) {}, false,
     {"/root/etc/ld.so.cache", "/root/etc/localtime", "/root/tmp/.X11-unix/X0", "/home/.Xauthority",
      "/run/pulse/native", "/home/.kiv/curtestgl"},
     {"/home/other-auth", "/run/bus"}},
    // An event in a watched folder that leaves every path as it was.
    {"UnrelatedEntryOfAWatchedFolder", [](RulesetTest &t) { WriteFile(t.At("/root/etc/motd"), "hello\n"); },
     false, {"/root/etc/ld.so.cache"}, {"/root/etc/motd"}},
    {"FileOfAWatchedFolderReplaced", [](RulesetTest &t) { t.Replace("/root/etc/ld.so.cache", "cache 2\n"); },
     true, {"/root/etc/ld.so.cache"}, {}},
    {"MissingFileOfAWatchedFolderCreated",
     [](RulesetTest &t) { WriteFile(t.At("/root/etc/asound.conf"), "pcm\n"); }, true,
     {"/root/etc/asound.conf"}, {}},
    {"WatchedFolderReplaced", [](RulesetTest &t) { t.ReplaceFolder("/root/etc", "ld.so.cache"); }, true,
     {"/root/etc/ld.so.cache"}, {"/root/etc.old/ld.so.cache"}},
    // /etc/localtime is a link into a folder nobody watches.
    {"TargetOfALinkReplaced", [](RulesetTest &t) { t.Replace("/root/usr/share/zoneinfo/UTC", "zone 2\n"); },
     true, {"/root/etc/localtime"}, {}},
    {"FolderUnderAnUnwatchedOneReplaced",
     [](RulesetTest &t) { t.ReplaceFolder("/root/tmp/.X11-unix", "X0"); }, true, {"/root/tmp/.X11-unix/X0"},
     {"/root/tmp/.X11-unix.old/X0"}},
    {"XAuthorityReplaced", [](RulesetTest &t) { t.Replace("/home/.Xauthority", "cookie 2\n"); }, true,
     {"/home/.Xauthority"}, {}},
    {"XAuthorityNamesAnotherFile", [](RulesetTest &t) { t.xauthority_ = "/home/other-auth"; }, true,
     {"/home/other-auth"}, {"/home/.Xauthority"}},
    {"EngineUpdated", [](RulesetTest &t) { t.Replace("/home/.kiv/curtestgl", "engine 2\n"); }, true,
     {"/home/.kiv/curtestgl"}, {}},
    {"SoundFolderReplaced", [](RulesetTest &t) { t.ReplaceFolder("/run/pulse", "native"); }, true,
     {"/run/pulse/native"}, {"/run/pulse.old/native"}},
};

TEST_P(RulesetTest, AStartGetsWhatThePathsNameNow)
{
    const RulesetCase &c = std::get<0>(GetParam());
    int first = Take();
    ASSERT_GE(first, 0);
    close(first);
    unsigned int builds = Plug_RulesetBuilds();

    c.change(*this);
    int second = Take();
    ASSERT_GE(second, 0);
    EXPECT_EQ(Plug_RulesetBuilds() - builds, c.rebuilds ? 1u : 0u);
    for (const char *path : c.readable)
        EXPECT_TRUE(CanRead(second, At(path))) << path;
    for (const char *path : c.unreadable)
        EXPECT_FALSE(CanRead(second, At(path))) << path;
    close(second);

    // Once the change is taken in, a start builds nothing again.
    builds = Plug_RulesetBuilds();
    int third = Take();
    ASSERT_GE(third, 0);
    close(third);
    EXPECT_EQ(Plug_RulesetBuilds(), builds);
}

INSTANTIATE_TEST_SUITE_P(Cases, RulesetTest,
                         ::testing::Combine(::testing::ValuesIn(ruleset_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RulesetCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Watched" : "Unwatched");
                         });

}  // namespace
