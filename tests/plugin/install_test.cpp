// The engine on disk: its folders, promotion of a finished download, writing
// a download's body as the pending engine, and the check of the engine a
// start runs, with the forgeries an engine could try on each.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http/download.h"
#include "plugin/plug_enginedirs.h"
#include "plugin/plug_enginepromote.h"
#include "plugin/plug_install.h"
#include "plugin/plug_sha256.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"
#include "sha256_vectors.h"

namespace {

using kivtest::EngineHome;
using kivtest::ReadFile;
using kivtest::Sha256Hex;

TEST(Sha256Test, PublishedVectors)
{
    for (const auto &[message, digest] : kivtest::Sha256Vectors())
        EXPECT_EQ(Sha256Hex(message), digest) << message.size() << " bytes";
}

// The buffer is 78 blocks of 64 bytes and 8 bytes more (78 * 64 + 8 = 5000), so the final block is
// a partial one for every piece size.
TEST(Sha256Test, PiecesGiveTheSameDigest)
{
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += static_cast<char>(i * 7 + 3);
    // 55 bytes is the longest tail that still fits in one 64-byte block with SHA-256's padding
    // byte and 8-byte length; 56 needs a second block. 63, 64 and 65 lie around the block size,
    // and 8192 exceeds the data, so it feeds everything in a single call.
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 8192}) {
        sha256ctx_t sha;
        Digest_Sha256Init(&sha);
        for (size_t at = 0; at < data.size(); at += piece)
            Digest_Sha256Update(&sha, data.data() + at, std::min(piece, data.size() - at));
        uint8_t a[SHA256_DIGEST_SIZE], b[SHA256_DIGEST_SIZE];
        Digest_Sha256Final(&sha, a);
        // The one-shot digest makes the trip through hex and back, so the parser is exercised too.
        // It must succeed before the memcmp, as b holds nothing defined until then.
        ASSERT_TRUE(Digest_Sha256FromHex(Sha256Hex(data).c_str(), b));
        EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << "pieces of " << piece;
    }
}

TEST(Sha256Test, HexDigestMustBeExactly64Digits)
{
    uint8_t d[SHA256_DIGEST_SIZE];
    // Upper and lower case are mixed on purpose: both must parse, and the first and last bytes
    // below show that the order is kept.
    std::string good = "BA7816BF8F01CFEA414140DE5DAE2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(Digest_Sha256FromHex(good.c_str(), d));
    EXPECT_EQ(d[0], 0xba);
    EXPECT_EQ(d[31], 0xad);
    // The last two strings keep the length at 64, so only the characters can give them away: a
    // letter past f at the end and a space in front, which a lenient number parser would skip.
    for (const std::string &bad : {std::string(""), good.substr(0, 63), good + "0", good.substr(0, 63) + "g",
                                   " " + good.substr(1)})
        EXPECT_FALSE(Digest_Sha256FromHex(bad.c_str(), d)) << bad;
    EXPECT_FALSE(Digest_Sha256FromHex(nullptr, d));
}

TEST(HomeDirectoryTest, HomeOrWorkingDirectoryAndCutting)
{
    EngineHome home;
    char buf[1024];
    // The result tells whether HOME was used: 1 here, 0 further down where the path falls back to
    // the working directory.
    EXPECT_EQ(Update_GetHomeDirectory(buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), home.home() + "/.kiv/");

    setenv("HOME", "/home/user", 1);
    // 14 bytes hold 13 characters and the terminator, so "/home/user/.kiv/" is cut after ".k"; the
    // 5 bytes below keep just "/hom". A cut path must still be terminated.
    char small[14];
    Update_GetHomeDirectory(small, sizeof(small));
    EXPECT_STREQ(small, "/home/user/.k");
    char tiny[5];
    Update_GetHomeDirectory(tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "/hom");

    // HOME may be changed freely in a test, since EngineHome's destructor puts back the value it
    // found.
    unsetenv("HOME");
    EXPECT_EQ(Update_GetHomeDirectory(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "./.kiv/");
}

// Only an absolute XDG_STATE_HOME counts; without HOME there is no state
// folder at all.
TEST(HomeDirectoryTest, StateFolderFollowsTheXdgRule)
{
    EngineHome home;
    std::string fallback = home.home() + "/.local/state/kivarena/";
    const struct {
        const char *statehome;  // null: unset
        std::string expected;
    } cases[] = {
        {nullptr, fallback},
        {"", fallback},
        {"relative/state", fallback},
        {"/srv/state", "/srv/state/kivarena/"},
        {"/srv/state//", "/srv/state/kivarena/"},
        {"/", "/kivarena/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statehome ? c.statehome : "unset");
        if (c.statehome)
            setenv("XDG_STATE_HOME", c.statehome, 1);
        else
            unsetenv("XDG_STATE_HOME");
        char buf[1024] = "stale";
        EXPECT_EQ(Plug_GetStateDirectory(buf, sizeof(buf)), 1);
        EXPECT_EQ(std::string(buf), c.expected);
    }
    char small[8] = "stale";
    EXPECT_EQ(Plug_GetStateDirectory(small, sizeof(small)), 0) << "a cut path names another folder";
    EXPECT_STREQ(small, "");
    unsetenv("HOME");
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    char buf[1024] = "stale";
    EXPECT_EQ(Plug_GetStateDirectory(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override { con_logpath = logfile_.c_str(); }
    void TearDown() override
    {
        kivtest::CollectEngineDownload();  // its worker may still be logging
        con_logpath = "/tmp/kivlog";
    }
    std::string Lookup()
    {
        char path[1024] = "stale";
        char base[1024] = "stale";
        int result = Plug_GetBinaryName(path, sizeof(path), base, sizeof(base));
        EXPECT_STREQ(base, "");
        EXPECT_EQ(result, path[0] ? 1 : 0);
        return path;
    }
    // What a start does with the engine: looks it up, then opens and checks
    // the file it would execute. Whether it would run.
    bool Start()
    {
        std::string path = Lookup();
        if (path.empty())
            return false;
        int dirfd = -1;
        int fd = Plug_OpenEngineProgram(path.c_str(), &dirfd);
        if (fd < 0)
            return false;
        close(fd);
        close(dirfd);
        return true;
    }
    // Builds the plug-in for expected_ and installs it by hand.
    void InstallExpected()
    {
        plug_enginesha256 = digest_.c_str();
        home_.InstallEngine(expected_);
    }
    // Renames a program of its own over the installed engine, as an engine
    // that may write its folder could.
    void SwapInAnotherProgram()
    {
        std::string other = home_.kivdir() + "other";
        kivtest::WriteFile(other, "#!/bin/sh\necho not the engine\n");
        chmod(other.c_str(), 0700);
        ASSERT_EQ(rename(other.c_str(), home_.installed().c_str()), 0);
    }
    // How often the installed engine has been hashed.
    int Checks()
    {
        std::string log = ReadFile(logfile_);
        int n = 0;
        for (size_t at = log.find("Checking the engine"); at != std::string::npos;
             at = log.find("Checking the engine", at + 1))
            n++;
        return n;
    }
    static int Mode(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    EngineHome home_;
    kivtest::TempDir dir_;
    std::string logfile_ = dir_.file("kivlog");
    const std::string expected_ = "the expected engine";
    const std::string digest_ = Sha256Hex(expected_);
};

// One state of the disk before a lookup and what must be left after it. The mode of the pending
// file is what tells a finished download (0500) from one that was broken off (0600).
struct PromotionCase {
    const char *name;
    const char *installed;  // null: none
    const char *pending;    // null: none
    int pendingmode;
    const char *result;     // the installed engine afterwards
    bool removedlogged;
};

const PromotionCase promotion_cases[] = {
    {"InstalledEngineIsFound", "engine", nullptr, 0, "engine", false},
    {"FinishedPendingEngineReplacesTheInstalledOne", "old engine", "new engine", 0500, "new engine", false},
    {"FinishedPendingEngineAlone", nullptr, "new engine", 0500, "new engine", false},
    {"UnfinishedPendingEngineIsRemovedNotPromoted", "old engine", "half an engi", 0600, "old engine", true},
};

class PromotionTest : public InstallTest, public ::testing::WithParamInterface<PromotionCase> {};

TEST_P(PromotionTest, Promotes)
{
    const PromotionCase &c = GetParam();
    if (c.installed)
        home_.InstallEngine(c.installed);
    if (c.pending)
        home_.WritePending(c.pending, c.pendingmode);
    // In each case the caller gets the installed path, never the pending one; only the contents
    // behind it differ.
    EXPECT_EQ(Lookup(), home_.installed());
    EXPECT_EQ(ReadFile(home_.installed()), c.result);
    // The pending name is gone either way: a finished file was moved over the installed engine, an
    // unfinished one deleted.
    EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1);
    EXPECT_EQ(enginedownloadactive, nullptr);
    // InstallEngine writes its file with mode 0755, so 0500 here shows that the pending file
    // itself took the place, mode included.
    if (c.pending && c.pendingmode == 0500) {
        EXPECT_EQ(Mode(home_.installed()), 0500);
    }
    // Compares two booleans, so the message must be present in the one case that removes a file
    // and absent from the others.
    EXPECT_EQ(ReadFile(logfile_).find("Removing unfinished engine download") != std::string::npos,
              c.removedlogged);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PromotionTest, ::testing::ValuesIn(promotion_cases),
                         [](const ::testing::TestParamInfo<PromotionCase> &info) { return info.param.name; });

TEST_F(InstallTest, HomeSoLongThatBothNamesAreCutAway)
{
    // This home is 1021 characters long. A 1024-byte buffer has room for just two more, so the
    // installed and the pending path would both be cut to the same text before their file names
    // begin.
    std::string longhome = "/" + std::string(1020, 'h');
    setenv("HOME", longhome.c_str(), 1);
    EXPECT_EQ(Lookup(), "");
    EXPECT_EQ(enginedownloadactive, nullptr);
    EXPECT_EQ(ReadFile(logfile_), "") << "no download is started";
}

// What another user could have written may hold that user's program: an
// engine directory or engine that is not ours alone is neither run nor
// downloaded into.
TEST_F(InstallTest, EngineThatOthersCouldHaveWrittenIsNotRun)
{
    // Each case breaks one condition and keeps the others acceptable, so a refusal can be put down
    // to that condition.
    struct Case {
        const char *name;
        int dirmode, enginemode;
        bool foreignengine;
    } cases[] = {
        {"DirectoryWritableByOthers", 0777, 0755, false},
        {"DirectoryWritableByTheGroup", 0775, 0755, false},
        {"EngineWritableByOthers", 0755, 0757, false},
        {"EngineOwnedByAnotherUser", 0755, 0755, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreignengine && geteuid() != 0)
            continue;  // only root can give a file away
        home_.InstallEngine("engine");
        // The modes are set with chmod after the files exist because the umask would strip the
        // group and other write bits from a mode given at creation.
        chmod(home_.installed().c_str(), static_cast<mode_t>(c.enginemode));
        chmod(home_.kivdir().c_str(), static_cast<mode_t>(c.dirmode));
        if (c.foreignengine) {
            ASSERT_EQ(chown(home_.installed().c_str(), 4242, 4242), 0);
        }
        EXPECT_EQ(Lookup(), "");
        EXPECT_EQ(enginedownloadactive, nullptr) << "no download into it";
        EXPECT_NE(ReadFile(logfile_).find("not safe"), std::string::npos);
        // Owner and mode belong to the file, so it is removed to let the next case start with a
        // new one of ours. The directory stays, and as mkdir does not alter an existing one, its
        // mode is reset by hand.
        unlink(home_.installed().c_str());
        chmod(home_.kivdir().c_str(), 0700);
    }
    // Ours alone again: found.
    home_.InstallEngine("engine");
    chmod(home_.kivdir().c_str(), 0700);
    // The same home works once modes and owner are right, which shows that the refusals above came
    // from them and not from the setup.
    EXPECT_EQ(Lookup(), home_.installed());
}

// Whoever may write to the folder that holds ".kiv" can put a link there: a
// link is followed only when it is ours, and what it leads to must be ours
// alone; the engine itself is never reached through a link.
TEST_F(InstallTest, EngineDirectoryLinksAreJudgedByOwnerAndTarget)
{
    std::string real = dir_.file("realkiv");
    // Drops the trailing slash. With it, the calls that make, give away and remove the link would
    // act on what the name leads to, or fail, rather than on the link itself.
    std::string kiv = home_.kivdir().substr(0, home_.kivdir().size() - 1);
    struct Case {
        const char *name;
        int targetmode;
        bool foreignlink;
        bool found;
    } cases[] = {
        {"OurLinkToOurDirectory", 0700, false, true},
        {"OurLinkToADirectoryOthersMayWrite", 0777, false, false},
        {"AnotherUsersLinkToOurDirectory", 0700, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreignlink && geteuid() != 0)
            continue;  // only root can give a link away
        mkdir(real.c_str(), 0700);
        // Sets the mode exactly; a mode passed to mkdir is reduced by the umask, so 0777 would
        // commonly arrive as 0755.
        chmod(real.c_str(), static_cast<mode_t>(c.targetmode));
        kivtest::WriteFile(real + "/curtestgl", "engine");
        chmod((real + "/curtestgl").c_str(), 0700);
        ASSERT_EQ(symlink(real.c_str(), kiv.c_str()), 0);
        if (c.foreignlink) {
            // lchown changes the owner of the link itself. chown would follow it and give away the
            // directory, which is a different case.
            ASSERT_EQ(lchown(kiv.c_str(), 4242, 4242), 0);
        }
        EXPECT_EQ(Lookup(), c.found ? home_.installed() : "");
        int dirfd = -1;
        // The lookup and the opening step are checked separately, since both must come to the same
        // verdict on a link. On success the caller owns two descriptors, the program's and its
        // directory's, and closes both.
        int fd = Plug_OpenEngineProgram(home_.installed().c_str(), &dirfd);
        EXPECT_EQ(fd >= 0, c.found);
        if (fd >= 0) {
            close(fd);
            close(dirfd);
        }
        EXPECT_EQ(enginedownloadactive, nullptr) << "nothing is downloaded into it";
        if (!c.found) {
            EXPECT_NE(ReadFile(logfile_).find("not safe"), std::string::npos);
        }
        // The link goes first so that the next case can create it again, then the file, since
        // rmdir removes only an empty directory.
        unlink(kiv.c_str());
        unlink((real + "/curtestgl").c_str());
        rmdir(real.c_str());
    }
}

TEST_F(InstallTest, EngineThatIsALinkIsNotOpened)
{
    std::string elsewhere = dir_.file("elsewhere");
    kivtest::WriteFile(elsewhere, "engine");
    // Target and directory are ours with mode 0700, so the link is the only thing left to object
    // to.
    chmod(elsewhere.c_str(), 0700);
    mkdir(home_.kivdir().c_str(), 0700);
    ASSERT_EQ(symlink(elsewhere.c_str(), home_.installed().c_str()), 0);
    int dirfd = -1;
    EXPECT_EQ(Plug_OpenEngineProgram(home_.installed().c_str(), &dirfd), -1);
    // After a refusal no directory descriptor is handed out, so the caller has nothing to close.
    EXPECT_EQ(dirfd, -1);
    EXPECT_NE(ReadFile(logfile_).find("is not safe (a link)"), std::string::npos) << ReadFile(logfile_);
}

// Writes a body into the pending engine's stream in pieces, as the
// download's worker does, then (after whatever before does to the file)
// runs the completion step on a download in the given state that announced
// the given length; returns the state it leaves.
int CompleteDownload(const std::string &body, int64_t announced, int status,
                     const std::function<void()> &before = [] {})
{
    download_t dl = {};
    dl.keeprunning = 1;  // as on the worker, which clears it when it lets go
    dl.file = Plug_OpenPendingEngine();
    EXPECT_NE(dl.file, nullptr);
    if (!dl.file)
        return -1;
    for (size_t at = 0; at < body.size(); at += 1000) {
        int piece = static_cast<int>(std::min<size_t>(1000, body.size() - at));
        EXPECT_EQ(dl.file->WriteBytes(dl.file, body.data() + at, piece), piece);
    }
    EXPECT_EQ(dl.file->GetLen(dl.file), static_cast<int64_t>(body.size()));
    before();
    dl.status = status;
    dl.totalsize = announced;
    Update_Version_Updated(&dl);
    EXPECT_EQ(dl.file, nullptr);
    return dl.status;
}

// What is done to the pending file on disk after its bytes were written,
// before the completion step: as whoever could write it would. The hash
// thread reads whole pieces of 1 MiB until the body ends, so the bytes of a
// body this small are read back only in the completion step, after the change.
enum Tamper { NONE, FLIP_BYTE, APPEND };

struct WriteCase {
    const char *name;
    int statusin;
    std::string digest;  // "@" is the body's own digest
    int64_t extralength;  // announced beyond the body: it came out short
    Tamper tamper;
    int statusout;
    bool installed;  // a pending engine with mode 0500 is left
    const char *logged;
};

const WriteCase write_cases[] = {
    {"RightDigest", DLS_COMPLETE, "@", 0, NONE, DLS_COMPLETE, true, nullptr},
    {"RightDigestNoLengthAnnounced", DLS_COMPLETE, "@", -1, NONE, DLS_COMPLETE, true, nullptr},
    {"WrongDigest", DLS_COMPLETE, std::string(64, '0'), 0, NONE, DLS_FAILED, false, "digest does not match"},
    {"NoDigestConfigured", DLS_COMPLETE, "", 0, NONE, DLS_FAILED, false, "no valid SHA-256 digest is configured"},
    {"MalformedDigest", DLS_COMPLETE, "abc", 0, NONE, DLS_FAILED, false, "no valid SHA-256 digest is configured"},
    {"ShortCopy", DLS_COMPLETE, "@", 100, NONE, DLS_FAILED, false, "incomplete"},
    {"FailedDownloadLeavesNothing", DLS_FAILED, "@", 0, NONE, DLS_FAILED, false, nullptr},
    // The bytes arrived right; the file no longer holds them. The one hash
    // is of the file read back from disk, so it tells: a changed byte by
    // the digest, a byte beyond the body by the length read back.
    {"FileChangedBeforeItsBytesWereReadBack", DLS_COMPLETE, "@", 0, FLIP_BYTE, DLS_FAILED, false,
     "digest does not match"},
    {"FileGrewAfterItsLastWrite", DLS_COMPLETE, "@", 0, APPEND, DLS_FAILED, false,
     "the file on disk is not what was received"},
};

class PendingWriteTest : public InstallTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(PendingWriteTest, WritesOnlyAVerifiedEngine)
{
    const WriteCase &c = GetParam();
    std::string body(20000, 'e');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>(i % 251);
    std::string digest = c.digest == "@" ? Sha256Hex(body) : c.digest;
    plug_enginesha256 = digest.c_str();

    int64_t announced = c.extralength < 0 ? -1 : static_cast<int64_t>(body.size()) + c.extralength;
    auto tamper = [&] {
        if (c.tamper == NONE)
            return;
        int fd = open(home_.pending().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char byte = 'x';
        if (c.tamper == FLIP_BYTE)
            EXPECT_EQ(pwrite(fd, &byte, 1, 5000), 1);
        else
            EXPECT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(body.size())), 1);
        close(fd);
    };
    EXPECT_EQ(CompleteDownload(body, announced, c.statusin, tamper), c.statusout);
    if (c.installed) {
        EXPECT_EQ(Mode(home_.pending()), 0500);
        EXPECT_EQ(ReadFile(home_.pending()), body);
    } else {
        EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1) << "nothing is left behind";
    }
    if (c.logged) {
        EXPECT_NE(ReadFile(logfile_).find(c.logged), std::string::npos) << ReadFile(logfile_);
    }
    if (c.tamper != NONE) {
        EXPECT_EQ(Lookup(), "") << "nothing is promoted";
        EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1);
        EXPECT_EQ(access(home_.seal().c_str(), F_OK), -1) << "nothing is sealed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingWriteTest, ::testing::ValuesIn(write_cases),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return info.param.name; });

// While the body arrives the pending engine is there, ours alone and not
// executable; nothing of it is kept in memory.
TEST_F(InstallTest, PendingEngineIsWrittenAsTheBodyArrives)
{
    vfsstream_t *file = Plug_OpenPendingEngine();
    ASSERT_NE(file, nullptr);
    // With this mode a lookup would treat the file as unfinished and remove it, so a download cut
    // off halfway is never promoted.
    EXPECT_EQ(Mode(home_.pending()), 0600);
    EXPECT_EQ(file->WriteBytes(file, "first", 5), 5);
    // Read while the stream is still open: the bytes have to be in the file already, not waiting
    // for the close.
    EXPECT_EQ(ReadFile(home_.pending()), "first");
    file->Close(file);
    EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1) << "a stream closed unverified removes its file";
}

TEST_F(InstallTest, PendingWriteReplacesWhatIsThereWithoutFollowingLinks)
{
    std::string body = "engine body";
    std::string digest = Sha256Hex(body);
    plug_enginesha256 = digest.c_str();
    std::string victim = dir_.file("victim");
    kivtest::WriteFile(victim, "keep me");
    home_.MakeFolders();
    ASSERT_EQ(symlink(victim.c_str(), home_.pending().c_str()), 0);

    EXPECT_EQ(CompleteDownload(body, static_cast<int64_t>(body.size()), DLS_COMPLETE), DLS_COMPLETE);
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_EQ(ReadFile(home_.pending()), body);
}

TEST_F(InstallTest, PendingEngineCannotBeHadWhenTheDirectoryCannotBeMade)
{
    // A directory cannot be made below a plain file, not even by root, so this fails for any user,
    // which a mere lack of permission would not.
    std::string notadir = dir_.file("plainfile");
    kivtest::WriteFile(notadir, "x");
    setenv("HOME", notadir.c_str(), 1);
    EXPECT_EQ(Plug_OpenPendingEngine(), nullptr);
    EXPECT_NE(ReadFile(logfile_).find("Unable to create"), std::string::npos);
}

// With a digest built in, the installed engine is run only when it has it.
// It is hashed when first seen and whenever the file changed since, not on
// every start; one of another digest starts an update and is not run.
TEST_F(InstallTest, InstalledEngineIsCheckedAgainstTheBuiltInDigest)
{
    InstallExpected();
    const struct {
        const char *step;
        std::function<void()> before;
        int checks;  // hashings so far
    } steps[] = {
        {"first seen", [] {}, 1},
        {"unchanged", [] {}, 1},
        {"unchanged again", [] {}, 1},
        {"touched", [&] {
             struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, home_.installed().c_str(), times, 0);
         }, 2},
        {"seal lost", [&] { unlink(home_.seal().c_str()); }, 3},
    };
    for (const auto &step : steps) {
        step.before();
        EXPECT_TRUE(Start()) << step.step;
        EXPECT_EQ(Checks(), step.checks) << step.step;
    }
    EXPECT_EQ(Mode(home_.seal()), 0600) << "the seal is in the state folder";
    EXPECT_EQ(enginedownloadactive, nullptr) << "nothing to download";

    // Rewritten with other bytes: an update is started, the engine stays.
    kivtest::WriteFile(home_.installed(), "an older engine");
    EXPECT_FALSE(Start());
    EXPECT_NE(enginedownloadactive, nullptr);
    EXPECT_EQ(engineupdating, 1u);
    EXPECT_EQ(ReadFile(home_.installed()), "an older engine");
    EXPECT_NE(ReadFile(logfile_).find("is not the expected engine; updating it"), std::string::npos);
}

// The seal's line for a file as the plug-in writes it, made as an engine
// that has read the format off the disk would make it.
std::string SealFor(const std::string &path, const std::string &hexdigest)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    char line[256];
    snprintf(line, sizeof(line), "kivseal1 %s %llu %llu %lld %lld.%09ld %lld.%09ld\n", hexdigest.c_str(),
             static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return line;
}

// An exploited engine may write the engine folder. Once a start has sealed
// the engine, it renames a program of its own over it and writes a seal
// that matches that program where the seal used to live: the next start
// hashes the program, refuses it and updates. The same seal where the
// plug-in keeps it now (which the engine cannot reach) would have been
// taken: where the seal lives is what stops the forgery.
TEST_F(InstallTest, ForgedSealInTheEngineFolderIsNotTaken)
{
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "seal in the engine folder" : "seal in the state folder");
        kivtest::CollectEngineDownload();
        InstallExpected();
        ASSERT_TRUE(Start());
        int before = Checks();

        SwapInAnotherProgram();
        std::string seal = SealFor(home_.installed(), digest_);
        kivtest::WriteFile(reachable ? home_.kivdir() + "curtestgl.seal" : home_.seal(), seal);

        if (reachable) {
            EXPECT_FALSE(Start());
            EXPECT_EQ(Checks(), before + 1) << "hashed, the forged seal ignored";
            EXPECT_NE(enginedownloadactive, nullptr) << "an update is started";
            EXPECT_EQ(engineupdating, 1u);
            EXPECT_EQ(access((home_.kivdir() + "curtestgl.seal").c_str(), F_OK), -1) << "and the forgery removed";
        } else {
            EXPECT_TRUE(Start()) << "a seal where the plug-in reads it is believed";
            EXPECT_EQ(Checks(), before);
        }
    }
}

// Rewritten in place with its size and modification time kept (utimensat):
// the change time still moves, which no user can set, and the next start
// hashes the engine again.
TEST_F(InstallTest, EngineRewrittenInPlaceIsHashedAgain)
{
    InstallExpected();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Start());
    ASSERT_EQ(Checks(), 1);
    struct stat was;
    ASSERT_EQ(stat(home_.installed().c_str(), &was), 0);

    std::string forged = expected_;
    forged[0] = 'T';
    int fd = open(home_.installed().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
    close(fd);
    struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, home_.installed().c_str(), times, 0), 0);
    struct stat now;
    ASSERT_EQ(stat(home_.installed().c_str(), &now), 0);
    ASSERT_EQ(now.st_size, was.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);

    EXPECT_FALSE(Start());
    EXPECT_EQ(Checks(), 2) << "hashed again";
    EXPECT_NE(enginedownloadactive, nullptr) << "and updated";
}

// The check is made on the descriptor that is executed: a program renamed
// over the engine between the lookup and the open (as a second engine
// running meanwhile could) is what gets checked, and refused.
TEST_F(InstallTest, EngineSwappedAfterTheLookupIsCheckedAsOpened)
{
    InstallExpected();
    ASSERT_TRUE(Start());
    ASSERT_EQ(Lookup(), home_.installed()) << "the lookup finds the sealed engine";
    SwapInAnotherProgram();
    int dirfd = -1;
    EXPECT_EQ(Plug_OpenEngineProgram(home_.installed().c_str(), &dirfd), -1);
    EXPECT_EQ(dirfd, -1);
    EXPECT_EQ(Checks(), 2);
    EXPECT_NE(enginedownloadactive, nullptr);
}

// What an older version kept in the engine folder, where the engine may
// write it, is removed: a finished download there is never promoted, its
// resume record never followed, its seal never believed.
TEST_F(InstallTest, FilesAnOlderVersionKeptInTheEngineFolderAreRemoved)
{
    std::string body = "an engine an older version downloaded";
    std::string digest = Sha256Hex(body);
    plug_enginesha256 = digest.c_str();
    mkdir(home_.kivdir().c_str(), 0700);
    const std::string old[] = {"pendingtestgl.tmp", "pendingtestgl.resume", "pendingtestgl.resume.new",
                               "curtestgl.seal"};
    kivtest::WriteFile(home_.kivdir() + "pendingtestgl.tmp", body);
    chmod((home_.kivdir() + "pendingtestgl.tmp").c_str(), 0500);
    kivtest::WriteFile(home_.kivdir() + "pendingtestgl.resume",
                       std::string("kivarena-resume 1\n") + plug_engineurl + "\n" + digest + "\n\"v1\"\n");
    kivtest::WriteFile(home_.kivdir() + "pendingtestgl.resume.new", "x");
    kivtest::WriteFile(home_.kivdir() + "curtestgl.seal", "x");

    EXPECT_EQ(Lookup(), "") << "nothing was promoted";
    EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1);
    for (const std::string &name : old)
        EXPECT_EQ(access((home_.kivdir() + name).c_str(), F_OK), -1) << name;
    download_t *dl = enginedownloadactive;
    ASSERT_NE(dl, nullptr) << "the engine is downloaded afresh";
    EXPECT_EQ(dl->rangestart, 0u) << "not resumed";
    EXPECT_STREQ(dl->ifrange, "");
}

// The state folder must be out of the engine's reach: one that lies within
// the engine folder (named so, or reached through a link) is refused, and
// so is one that others may write. Then nothing is downloaded or sealed; an
// installed engine is hashed at every start instead.
TEST_F(InstallTest, StateFolderTheEngineCouldWriteIsRefused)
{
    plug_enginesha256 = digest_.c_str();
    std::string kiv = home_.kivdir();
    std::string shmstate;
    struct Case {
        const char *name;
        std::function<std::string()> prepare;  // returns XDG_STATE_HOME
        const char *logged;                    // null: the folder is used
    } cases[] = {
        {"BelowTheEngineFolder", [&] { return kiv + "state"; }, "lies within the engine directory"},
        {"TheEngineFolderItself",
         [&] {
             mkdir(dir_.file("x").c_str(), 0700);
             EXPECT_EQ(symlink(kiv.c_str(), dir_.file("x/kivarena").c_str()), 0);
             return dir_.file("x");
         },
         "lies within the engine directory"},
        {"ThroughALinkIntoTheEngineFolder",
         [&] {
             mkdir((kiv + "deep").c_str(), 0700);
             EXPECT_EQ(symlink((kiv + "deep").c_str(), dir_.file("link").c_str()), 0);
             return dir_.file("link");
         },
         "lies within the engine directory"},
        {"WritableByOthers",
         [&] {
             mkdir(dir_.file("open").c_str(), 0700);
             mkdir(dir_.file("open/kivarena").c_str(), 0700);
             chmod(dir_.file("open/kivarena").c_str(), 0777);
             return dir_.file("open");
         },
         "is not safe (writable by others)"},
        // The other folder a confined engine may write.
        {"InSharedMemory",
         [&] {
             char shm[] = "/dev/shm/kivtest-state-XXXXXX";
             EXPECT_NE(mkdtemp(shm), nullptr);
             shmstate = shm;
             return shmstate;
         },
         "lies within /dev/shm"},
        {"BesideTheEngineFolder", [&] { return dir_.file("beside"); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home;
        kiv = home.kivdir();
        mkdir(kiv.c_str(), 0700);
        std::string statehome = c.prepare();
        setenv("XDG_STATE_HOME", statehome.c_str(), 1);
        kivtest::WriteFile(logfile_, "");

        vfsstream_t *file = Plug_OpenPendingEngine();
        EXPECT_EQ(file != nullptr, !c.logged) << ReadFile(logfile_);
        if (file)
            file->Close(file);
        EXPECT_EQ(Lookup(), "");
        EXPECT_EQ(enginedownloadactive != nullptr, !c.logged) << "a download only into a usable state folder";
        kivtest::CollectEngineDownload();

        home.InstallEngine(expected_);
        int before = Checks();
        EXPECT_TRUE(Start());
        EXPECT_TRUE(Start());
        EXPECT_EQ(Checks() - before, c.logged ? 2 : 1) << "never sealed where the engine could forge it";
        if (c.logged) {
            EXPECT_NE(ReadFile(logfile_).find(c.logged), std::string::npos) << ReadFile(logfile_);
            EXPECT_EQ(access((statehome + "/kivarena/curtestgl.seal").c_str(), F_OK), -1);
        }
    }
    if (!shmstate.empty())
        std::filesystem::remove_all(shmstate);
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The state folder on a file system of its own (a tmpfs mounted in a
// private mount namespace of a forked child, as root may): no rename reaches
// the engine folder, and the download is copied there, verified again,
// linked in and sealed, with no temporary file left behind. A verified
// download without such a copy (left by a browser that died before
// promoting it) is removed and fetched again.
TEST_F(InstallTest, PromotionAcrossFileSystemsCopiesTheEngine)
{
    std::string body(300000, 0);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>(i * 31 % 253);
    std::string digest = Sha256Hex(body);
    plug_enginesha256 = digest.c_str();
    std::string statehome = dir_.file("statefs");
    mkdir(statehome.c_str(), 0700);
    // Checked in the child, which reports what failed.
    auto scenario = [&] {
        std::string failures;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok)
                failures += what + "\n";
        };
        {
            setenv("XDG_STATE_HOME", statehome.c_str(), 1);
            int fds = kivtest::CountOpenFds();
            download_t dl = {};
            dl.keeprunning = 1;
            dl.file = Plug_OpenPendingEngine();
            check(dl.file != nullptr, "no pending engine");
            if (dl.file) {
                dl.file->WriteBytes(dl.file, body.data(), static_cast<int>(body.size()));
                dl.status = DLS_COMPLETE;
                dl.totalsize = static_cast<int64_t>(body.size());
                Update_Version_Updated(&dl);
                Plug_InstallFreshEngine(plug_enginesha256, &dl.keeprunning);
            }
            check(dl.status == DLS_COMPLETE, "the download failed: " + ReadFile(logfile_));
            check(Lookup() == home_.installed(), "not installed: " + ReadFile(logfile_));
            check(ReadFile(home_.installed()) == body, "the engine installed is not the download");
            check(Mode(home_.installed()) == 0500, "the engine is not mode 0500");
            check(Names(home_.kivdir()) == std::vector<std::string>{"curtestgl"}, "something else is left in ~/.kiv");
            check(Names(statehome + "/kivarena") == std::vector<std::string>{"curtestgl.seal"},
                  "the state folder holds more than the seal");
            check(Start() && Checks() == 0, "not sealed at promotion: " + ReadFile(logfile_));
            check(kivtest::CountOpenFds() == fds, "a descriptor was left open:" + kivtest::DescribeOpenFds());

            // Verified by another browser, never copied: removed, fetched again.
            unlink(home_.installed().c_str());
            std::string statepending = statehome + "/kivarena/pendingtestgl.tmp";
            kivtest::WriteFile(statepending, body);
            chmod(statepending.c_str(), 0500);
            check(Lookup().empty(), "promoted without a copy");
            check(Mode(statepending) != 0500, "a download without a copy is left");  // 0600: the new download
            check(ReadFile(logfile_).find("on another file system") != std::string::npos, "not logged");
            check(enginedownloadactive != nullptr, "not fetched again");
            kivtest::CollectEngineDownload();
        }
        return failures;
    };
    std::string failures = kivtest::OnTmpfsOfItsOwn(statehome, scenario);
    if (failures == "skip")
        GTEST_SKIP() << "no private mount namespace with a tmpfs to be had here";
    EXPECT_EQ(failures, "");
}

TEST_F(InstallTest, WithoutABuiltInDigestAHandInstalledEngineRunsAsItIs)
{
    plug_enginesha256 = "";
    home_.InstallEngine("any engine");
    EXPECT_EQ(Lookup(), home_.installed());
    EXPECT_EQ(enginedownloadactive, nullptr);
    // This is the line the digest test counts; its absence shows that the engine was returned
    // without being hashed.
    EXPECT_EQ(ReadFile(logfile_).find("Checking the engine"), std::string::npos);
}

TEST_F(InstallTest, DownloadWithoutStreamIsLeftAlone)
{
    // Zeroing leaves the file pointer null. The completion step must then keep its hands off: the
    // status stays as set and no engine directory appears.
    download_t dl = {};
    dl.status = DLS_COMPLETE;
    Update_Version_Updated(&dl);
    EXPECT_EQ(dl.status, DLS_COMPLETE);
    EXPECT_EQ(access(home_.kivdir().c_str(), F_OK), -1);
}

// Without HOME there is no engine directory: nothing is looked up, started,
// downloaded or written under the working directory.
TEST_F(InstallTest, NothingIsInstalledWithoutHome)
{
    kivtest::TempDir cwd;
    char oldcwd[1024];
    // The working directory belongs to the whole process, so the old one is saved for the tests
    // that follow.
    ASSERT_NE(getcwd(oldcwd, sizeof(oldcwd)), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    mkdir(".kiv", 0700);
    kivtest::WriteFile(".kiv/curtestgl", "engine");
    // The engine and its directory get acceptable modes, so the missing HOME is the only reason
    // left to pass them over.
    chmod(".kiv/curtestgl", 0700);
    unsetenv("HOME");

    EXPECT_EQ(Lookup(), "");
    EXPECT_EQ(enginedownloadactive, nullptr) << "no download is started";
    EXPECT_EQ(Plug_OpenPendingEngine(), nullptr);
    EXPECT_NE(access(".kiv/pendingtestgl.tmp", F_OK), 0) << "nothing is written";
    // The first attempt had a directory to write into; this one has none, to show that it is not
    // created either. rmdir would fail, and the check below with it, if the first attempt had left
    // a file behind.
    unlink(".kiv/curtestgl");
    rmdir(".kiv");
    EXPECT_EQ(Plug_OpenPendingEngine(), nullptr);
    EXPECT_NE(access(".kiv", F_OK), 0) << "no directory is made";
    EXPECT_NE(ReadFile(logfile_).find("HOME is not set"), std::string::npos);
    // Goes back before cwd is destroyed, so that the process does not sit in a directory that is
    // being removed.
    ASSERT_EQ(chdir(oldcwd), 0);
}

}  // namespace
