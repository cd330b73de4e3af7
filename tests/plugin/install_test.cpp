// The engine on disk: its paths, promotion of a finished download, and
// writing a download's body as the pending engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "http/download.h"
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

// Base of the tests that look up or write an engine: each gets a fresh home and a log file of its
// own, so a test can search the log for what the code under test reported.
class InstallTest : public ::testing::Test {
protected:
    // con_logpath borrows the buffer of logfile_, a member that stays unchanged until the fixture
    // is destroyed.
    void SetUp() override { con_logpath = logfile_.c_str(); }
    void TearDown() override
    {
        kivtest::CollectEngineDownload();  // its worker may still be logging
        // TearDown runs before the members are destroyed, so the pointer is moved off logfile_
        // while that string still exists.
        con_logpath = "/tmp/kivlog";
    }
    // Runs the engine lookup and returns the path it gave, or an empty string when it found none.
    std::string Lookup()
    {
        // Both buffers start with text in them, so a lookup that fails without clearing its
        // outputs is caught instead of passing for an empty answer.
        char path[1024] = "stale";
        char base[1024] = "stale";
        int result = Plug_GetBinaryName(path, sizeof(path), base, sizeof(base));
        EXPECT_STREQ(base, "");
        // The result and the path must agree: 1 goes with a path, 0 with an empty one.
        EXPECT_EQ(result, path[0] ? 1 : 0);
        return path;
    }
    // Gives the permission bits of a file, or -1 when it cannot be examined. stat follows links,
    // so for a link these are the target's bits.
    static int Mode(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    EngineHome home_;
    kivtest::TempDir dir_;
    // Must be declared after dir_, because members are initialised in order and this one uses it.
    std::string logfile_ = dir_.file("kivlog");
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
// download's worker does, then runs the completion step on a download in the
// given state that announced the given length; returns the state it leaves.
int CompleteDownload(const std::string &body, int64_t announced, int status)
{
    download_t dl = {};
    dl.file = Plug_OpenPendingEngine();
    EXPECT_NE(dl.file, nullptr);
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // int; the failure is recorded above and the helper leaves by hand.
    if (!dl.file)
        return -1;
    // A 20000-byte body goes in as 20 writes of 1000, an 11-byte one as a single write of 11.
    for (size_t at = 0; at < body.size(); at += 1000) {
        int piece = static_cast<int>(std::min<size_t>(1000, body.size() - at));
        EXPECT_EQ(dl.file->WriteBytes(dl.file, body.data() + at, piece), piece);
    }
    EXPECT_EQ(dl.file->GetLen(dl.file), static_cast<int64_t>(body.size()));
    dl.status = status;
    dl.totalsize = announced;
    Update_Version_Updated(&dl);
    // The completion step takes over the stream and clears the pointer, whatever the outcome, so
    // nothing is closed here.
    EXPECT_EQ(dl.file, nullptr);
    return dl.status;
}

// One finished or failed transfer and what the completion step must make of it. A null logged
// means that the log is not looked at.
struct WriteCase {
    const char *name;
    int statusin;
    std::string digest;  // "@" is the body's own digest
    int64_t extralength;  // announced beyond the body: it came out short
    int statusout;
    bool installed;  // a pending engine with mode 0500 is left
    const char *logged;
};

const WriteCase write_cases[] = {
    {"RightDigest", DLS_COMPLETE, "@", 0, DLS_COMPLETE, true, nullptr},
    {"RightDigestNoLengthAnnounced", DLS_COMPLETE, "@", -1, DLS_COMPLETE, true, nullptr},
    {"WrongDigest", DLS_COMPLETE, std::string(64, '0'), 0, DLS_FAILED, false, "digest does not match"},
    {"NoDigestConfigured", DLS_COMPLETE, "", 0, DLS_FAILED, false, "no valid SHA-256 digest is configured"},
    {"MalformedDigest", DLS_COMPLETE, "abc", 0, DLS_FAILED, false, "no valid SHA-256 digest is configured"},
    {"ShortCopy", DLS_COMPLETE, "@", 100, DLS_FAILED, false, "incomplete"},
    {"FailedDownloadLeavesNothing", DLS_FAILED, "@", 0, DLS_FAILED, false, nullptr},
};

class PendingWriteTest : public InstallTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(PendingWriteTest, WritesOnlyAVerifiedEngine)
{
    const WriteCase &c = GetParam();
    std::string body(20000, 'e');
    // The pattern repeats every 251 bytes, which does not divide the 1000-byte pieces: the second
    // piece starts with 247, not 0. Pieces that were swapped or written twice would therefore
    // change the contents.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>(i % 251);
    std::string digest = c.digest == "@" ? Sha256Hex(body) : c.digest;
    // The global only borrows this string's buffer, so digest has to stay alive through the
    // completion step. EngineHome's destructor restores the earlier pointer.
    plug_enginesha256 = digest.c_str();

    // A negative value is passed on as -1, no length announced, rather than added. With 100 the
    // download claims 20100 bytes while 20000 were written, which must count as incomplete even
    // though the digest matches.
    int64_t announced = c.extralength < 0 ? -1 : static_cast<int64_t>(body.size()) + c.extralength;
    EXPECT_EQ(CompleteDownload(body, announced, c.statusin), c.statusout);
    if (c.installed) {
        // 0500 is the mode by which a later lookup recognises a finished engine and promotes it.
        EXPECT_EQ(Mode(home_.pending()), 0500);
        EXPECT_EQ(ReadFile(home_.pending()), body);
    } else {
        EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1) << "nothing is left behind";
    }
    if (c.logged) {
        EXPECT_NE(ReadFile(logfile_).find(c.logged), std::string::npos) << ReadFile(logfile_);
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
    mkdir(home_.kivdir().c_str(), 0755);
    // An open that followed this link would write the engine over the victim file.
    ASSERT_EQ(symlink(victim.c_str(), home_.pending().c_str()), 0);

    EXPECT_EQ(CompleteDownload(body, static_cast<int64_t>(body.size()), DLS_COMPLETE), DLS_COMPLETE);
    EXPECT_EQ(ReadFile(victim), "keep me");
    // ReadFile would follow a link too. With the victim unchanged, finding the body here means
    // that the link was replaced by a file of its own.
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
    std::string expected = "the expected engine";
    std::string digest = Sha256Hex(expected);
    plug_enginesha256 = digest.c_str();
    home_.InstallEngine(expected);
    // Counts the hashings by their log lines. The log is never emptied between steps, so the
    // numbers add up over the whole test.
    auto checks = [&] {
        std::string log = ReadFile(logfile_);
        int n = 0;
        for (size_t at = log.find("Checking the engine"); at != std::string::npos;
             at = log.find("Checking the engine", at + 1))
            n++;
        return n;
    };
    // The steps build on one another: the count stays at 1 over three lookups, goes to 2 when the
    // file's times change and to 3 when the seal file is deleted, though the engine's bytes are
    // the same throughout.
    const struct {
        const char *step;
        std::function<void()> before;
        int checks;  // hashings so far
    } steps[] = {
        {"first seen", [] {}, 1},
        {"unchanged", [] {}, 1},
        {"unchanged again", [] {}, 1},
        {"touched", [&] {
             // A fixed time in the past changes the timestamps but neither size nor contents, so
             // the file must be hashed again and then still be accepted.
             struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, home_.installed().c_str(), times, 0);
         }, 2},
        {"seal lost", [&] { unlink((home_.kivdir() + "curtestgl.seal").c_str()); }, 3},
    };
    for (const auto &step : steps) {
        step.before();
        EXPECT_EQ(Lookup(), home_.installed()) << step.step;
        EXPECT_EQ(checks(), step.checks) << step.step;
    }
    EXPECT_EQ(enginedownloadactive, nullptr) << "nothing to download";

    // Rewritten with other bytes: an update is started, the engine stays.
    kivtest::WriteFile(home_.installed(), "an older engine");
    EXPECT_EQ(Lookup(), "");
    // The download started here is left for TearDown to collect.
    EXPECT_NE(enginedownloadactive, nullptr);
    EXPECT_EQ(engineupdating, 1u);
    EXPECT_EQ(ReadFile(home_.installed()), "an older engine");
    EXPECT_NE(ReadFile(logfile_).find("is not the expected engine; updating it"), std::string::npos);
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
