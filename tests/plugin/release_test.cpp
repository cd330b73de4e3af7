// Signed engine releases: the publisher's keys and signatures are made by
// the real minisign program at test time. The judge of a fetched
// description is tested directly, the start flow with a loopback release
// server and the reference engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/download.h"
#include "plugin/plug_install.h"
#include "plugin/plug_minisign.h"
#include "plugin/plug_release.h"
#include "plugin/plug_releasedesc.h"
#include "plugin/plug_releasestate.h"
#include "plugin_fixture.h"
#include "release_publisher.h"
#include "release_server.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using namespace std::chrono_literals;
using kivtest::ReadFile;
using kivtest::RecordingContext;
using kivtest::ReleaseServer;
using kivtest::Sha256Hex;
using kivtest::WaitFor;
using kivtest::WriteFile;

using Publisher = kivtest::ReleasePublisher;
const char *const future = kivtest::kReleaseFuture;

std::string Description(int version, const std::string &digest, int minimum = 1, const std::string &expires = future,
                        const std::string &url = "kivarena.gl64", size_t size = 1000)
{
    return kivtest::ReleaseDescription(version, digest, minimum, expires, url, size);
}

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

class ReleaseJudgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldkeys_ = plug_enginepubkeys;
        keys_ = first_.key() + ";" + second_.key();
        plug_enginepubkeys = keys_.c_str();
        con_logpath = log_.c_str();
    }
    void TearDown() override
    {
        plug_enginepubkeys = oldkeys_;
        con_logpath = "/tmp/kivlog";
    }
    int Judge(const std::string &desc, const std::string &sig, const plugreleasestate_t *state = nullptr,
              const std::string &base = "http://127.0.0.1/rel/engine.release")
    {
        return Plug_JudgeRelease(desc.data(), desc.size(), sig.data(), sig.size(), base.c_str(), state, &release_);
    }
    static plugreleasestate_t Accepted(int version, const std::string &digest)
    {
        plugreleasestate_t state = {};
        state.hasaccepted = 1;
        state.accepted.version = static_cast<uint64_t>(version);
        state.accepted.size = 1000;
        snprintf(state.accepted.sha256, sizeof(state.accepted.sha256), "%s", digest.c_str());
        return state;
    }

    kivtest::TempDir dir_;
    std::string log_ = dir_.file("kivlog");
    kivtest::TempDir firstdir_, seconddir_, otherdir_;
    Publisher first_{firstdir_.path()}, second_{seconddir_.path()}, other_{otherdir_.path()};
    std::string keys_;
    const char *oldkeys_ = nullptr;
    plugrelease_t release_ = {};
};

TEST_F(ReleaseJudgeTest, AcceptsASignedDescriptionAndResolvesItsUrl)
{
    std::string desc = Description(3, digestA);
    ASSERT_EQ(Judge(desc, first_.Sign(desc)), PLUG_REL_ACCEPTED);
    EXPECT_EQ(release_.version, 3u);
    EXPECT_STREQ(release_.url, "http://127.0.0.1/rel/kivarena.gl64");
    EXPECT_EQ(std::string(release_.sha256), digestA);
    // The older form minisign writes with -l signs the bytes themselves.
    EXPECT_EQ(Judge(desc, first_.Sign(desc, true)), PLUG_REL_ACCEPTED);
    // The second built-in key: a publisher who rotated keys.
    EXPECT_EQ(Judge(desc, second_.Sign(desc)), PLUG_REL_ACCEPTED);
}

TEST_F(ReleaseJudgeTest, RefusesWhatASignatureDoesNotCover)
{
    std::string desc = Description(3, digestA);
    std::string sig = first_.Sign(desc);
    // A tampered description: one digit of the digest changed.
    std::string tampered = Description(3, digestB);
    EXPECT_EQ(Judge(tampered, sig), PLUG_REL_BADSIG);
    // A tampered signature: one base64 digit of the signature line changed.
    std::string badsig = sig;
    size_t line2 = badsig.find('\n') + 1;
    badsig[line2 + 20] = badsig[line2 + 20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Judge(desc, badsig), PLUG_REL_BADSIG);
    // The trusted comment changed: the global signature no longer holds.
    std::string comment = sig;
    size_t at = comment.find("kivarena release");
    comment.replace(at, 8, "kivarenA");
    EXPECT_EQ(Judge(desc, comment), PLUG_REL_BADSIG);
    // A key that is not built in.
    EXPECT_EQ(Judge(desc, other_.Sign(desc)), PLUG_REL_UNKNOWNKEY);
    EXPECT_NE(ReadFile(log_).find("signed by a key this plug-in does not know"), std::string::npos);
    EXPECT_EQ(Judge(desc, "untrusted comment: x\nnot a signature\n"), PLUG_REL_MALFORMED);
}

TEST_F(ReleaseJudgeTest, RefusesReleasesThatGoBackOrFreeze)
{
    struct Case {
        const char *name;
        std::string desc;
        plugreleasestate_t state;
        std::string base;
        int verdict;
    } cases[] = {
        {"rollback", Description(2, digestA), Accepted(3, digestA), "http://h/r", PLUG_REL_ROLLBACK},
        {"same version, other digest", Description(3, digestB), Accepted(3, digestA), "http://h/r", PLUG_REL_REDIGEST},
        {"same release again", Description(3, digestA), Accepted(3, digestA), "http://h/r", PLUG_REL_ACCEPTED},
        {"newer", Description(4, digestB), Accepted(3, digestA), "http://h/r", PLUG_REL_ACCEPTED},
        {"expired", Description(4, digestB, 1, "2001-01-01T00:00:00Z"), Accepted(3, digestA), "http://h/r",
         PLUG_REL_EXPIRED},
        {"http engine from an https description", Description(4, digestB, 1, future, "http://h/e"), {}, "https://h/r",
         PLUG_REL_INSECURE},
        {"https engine from an https description", Description(4, digestB, 1, future, "https://h/e"), {},
         "https://h/r", PLUG_REL_ACCEPTED},
        {"larger than the plug-in takes", Description(4, digestB, 1, future, "e", 4000000000ull), {}, "http://h/r",
         PLUG_REL_TOOLARGE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Judge(c.desc, first_.Sign(c.desc), &c.state, c.base), c.verdict) << c.name;
    }
}

TEST(ReleaseDescriptionTest, TakesOneWrittenFormOfEachValue)
{
    const std::string good = Description(3, digestA, 2);
    struct Case {
        const char *name;
        std::string text;
        bool ok;
    } cases[] = {
        {"complete", good, true},
        {"unknown names and comments are ignored", "# a comment\n\nchannel = beta\n" + good, true},
        {"duplicate", good + "version = 3\n", false},
        {"missing minimum", good.substr(0, good.find("minimum")), false},
        {"not name = value", good + "garbage\n", false},
        {"minimum above version", Description(3, digestA, 4), false},
        {"version zero", Description(0, digestA, 0), false},
        {"leading zero", "version = 03\n" + good.substr(good.find('\n') + 1), false},
        {"short digest", Description(3, digestA.substr(1)), false},
        {"bad date", Description(3, digestA, 1, "2027-02-30T00:00:00Z"), false},
        {"time without Z", Description(3, digestA, 1, "2027-01-01T00:00:00"), false},
        {"NUL inside", good + std::string("x = \0y\n", 7), false},
        {"control byte", good + "x = \x01\n", false},
        {"too long", good + "x = " + std::string(PLUG_RELEASE_DESC_MAX, 'x') + "\n", false},
    };
    for (const Case &c : cases) {
        plugrelease_t release;
        EXPECT_EQ(Plug_ParseRelease(c.text.data(), c.text.size(), &release), c.ok ? 1 : 0) << c.name;
    }
    int64_t t = 0;
    ASSERT_TRUE(Plug_ParseUtcTime("2027-01-03T00:15:00Z", &t));
    EXPECT_EQ(t, 1798935300);
}

TEST(ReleaseDescriptionTest, ResolvesTheEngineUrlAgainstTheDescription)
{
    struct Case {
        const char *base, *ref, *want;
    } cases[] = {
        {"https://h/a/b/rel.txt", "e.gl64", "https://h/a/b/e.gl64"},
        {"https://h/a/b/rel.txt", "/e.gl64", "https://h/e.gl64"},
        {"https://h/a/rel.txt?x=/y", "e", "https://h/a/e"},
        {"https://h/rel", "//cdn/e", "https://cdn/e"},
        {"https://h", "e", "https://h/e"},
        {"https://h/rel", "http://other/e", "http://other/e"},
    };
    for (const Case &c : cases) {
        char out[256];
        ASSERT_TRUE(Plug_ResolveReleaseUrl(c.base, c.ref, out, sizeof(out))) << c.ref;
        EXPECT_STREQ(out, c.want) << c.base << " + " << c.ref;
    }
}

TEST(MinisignTest, ReadsKeysAndRefusesWhatIsNotOne)
{
    minisignkey_t keys[4];
    // minisign's own example key line (any valid "Ed" key of 42 bytes).
    const char key[] = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    EXPECT_EQ(Minisign_ParseKeys(key, keys, 4), 1);
    EXPECT_EQ(Minisign_ParseKeys((std::string(key) + " ; " + key + ";").c_str(), keys, 4), 2);
    EXPECT_EQ(Minisign_ParseKeys("RWQnot-base64", keys, 4), -1);
    EXPECT_EQ(Minisign_ParseKeys(std::string(key).substr(0, 40).c_str(), keys, 4), -1);
    uint8_t out[8];
    EXPECT_EQ(Minisign_Base64Decode("QQ==", 4, out, sizeof(out)), 1);
    EXPECT_EQ(Minisign_Base64Decode("QR==", 4, out, sizeof(out)), -1) << "stray bits under padding";
    EXPECT_EQ(Minisign_Base64Decode("Q=Q=", 4, out, sizeof(out)), -1);
}

// Starts against a loopback release server.
class ReleaseStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        leaks_ = std::make_unique<kivtest::LeakCheck>();
        con_logpath = log_.c_str();
        unsetenv("DISPLAY");
        unsetenv("KIVENGINE_FAULT");
        engine1_ = ReadFile(KIVENGINE_PATH);
        engine2_ = engine1_ + std::string(4096, '\0') + "release 2";  // trailing bytes: the same program
        settings_.Apply(publisher_.key(), server_.url("/rel/engine.release"));
    }
    void TearDown() override
    {
        for (auto &rec : recs_)
            rec->Destroy();
        recs_.clear();
        settings_.Restore();
        con_logpath = "/tmp/kivlog";
        leaks_->Check();
    }
    // Publishes version with the given engine and minimum.
    // Publishes version with the given engine and minimum (and a size other
    // than the engine's, for a publisher's mistake or a server's).
    void Publish(int version, const std::string &engine, int minimum = 1, const std::string &expires = future,
                 size_t size = std::string::npos)
    {
        std::string path = "/rel/kivarena-" + std::to_string(version) + ".gl64";
        server_.Put(path, {engine});
        std::string desc = Description(version, Sha256Hex(engine), minimum, expires, path.substr(5),
                                       size == std::string::npos ? engine.size() : size);
        server_.Put("/rel/engine.release", {desc});
        server_.Put("/rel/engine.release.minisig", {publisher_.Sign(desc)});
    }
    RecordingContext *Start()
    {
        recs_.push_back(std::make_unique<RecordingContext>());
        RecordingContext *rec = recs_.back().get();
        EXPECT_EQ(Plug_StartContext(rec->ctx()), 1);
        return rec;
    }
    // Starts, waits for the engine, stops it.
    RecordingContext *PlayOnce()
    {
        RecordingContext *rec = Start();
        EXPECT_TRUE(WaitFor([&] { return rec->Saw("Ready"); }, 60s)) << rec->Status();
        // The engine runs before its install is over: the files are looked
        // at once it is.
        EXPECT_TRUE(WaitFor([] { return !Plug_EngineInstallUnderWay(); }, 60s));
        return rec;
    }
    void Stop(RecordingContext *rec)
    {
        Plug_StopContext(rec->ctx(), 1);
        EXPECT_TRUE(WaitFor([&] { return !rec->Running(); }, 30s));
    }
    // Waits until the log shows text, collecting settled fetches and
    // starting new ones meanwhile as starts do.
    bool LogShows(const std::string &text)
    {
        return WaitFor([&] {
            Plug_ReleaseFetch();
            return Log().find(text) != std::string::npos;
        }, 30s);
    }
    std::string Log() { return ReadFile(log_); }

    kivtest::EngineHome home_;
    kivtest::TempDir dir_;
    std::string log_ = dir_.file("kivlog");
    kivtest::TempDir keydir_;
    Publisher publisher_{keydir_.path()};
    ReleaseServer server_;
    std::string engine1_, engine2_;
    kivtest::ReleaseSettings settings_;
    std::vector<std::unique_ptr<RecordingContext>> recs_;
    std::unique_ptr<kivtest::LeakCheck> leaks_;
};

TEST_F(ReleaseStartTest, FirstStartWaitsForTheReleaseThenRunsIt)
{
    Publish(1, engine1_);
    RecordingContext *rec = PlayOnce();
    EXPECT_TRUE(rec->Saw("Looking up the game engine's release."));
    EXPECT_EQ(ReadFile(home_.installed()), engine1_);
    EXPECT_EQ(Plug_ReleaseInstalledVersion(), 1u);
    EXPECT_NE(ReadFile(home_.statedir() + plug_releasestatename).find("installed 1 " + Sha256Hex(engine1_)),
              std::string::npos);
    Stop(rec);
}

TEST_F(ReleaseStartTest, AnAllowedEngineRunsOfflineAndWithoutOneNothingRuns)
{
    // Offline with no engine: the start fails and says so.
    RecordingContext *first = Start();
    ASSERT_TRUE(WaitFor([&] { return !first->Running(); }, 30s));
    EXPECT_EQ(first->Status(), "Engine download failed. Try later, or fix internet connection.");
    EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1);

    Publish(1, engine1_);
    Stop(PlayOnce());
    // The server goes away: the installed engine still starts at once.
    server_.Remove("/rel/engine.release");
    server_.Remove("/rel/engine.release.minisig");
    RecordingContext *offline = PlayOnce();
    EXPECT_FALSE(offline->Saw("Looking up the game engine's release."));
    Stop(offline);
}

TEST_F(ReleaseStartTest, AnUnchangedDescriptionCostsA304AndChangesNothing)
{
    Publish(1, engine1_);
    Stop(PlayOnce());
    const std::string statefile = home_.statedir() + plug_releasestatename;
    std::string before = ReadFile(statefile);
    ASSERT_NE(before, "");
    RecordingContext *rec = PlayOnce();  // the allowed engine runs at once
    EXPECT_FALSE(rec->Saw("Looking up the game engine's release."));
    // A third fetch begins only once the second has settled.
    ASSERT_TRUE(WaitFor([&] {
        Plug_ReleaseFetch();
        return server_.Served("/rel/engine.release") >= 3;
    }, 30s));
    EXPECT_GE(server_.NotModified(), 1);
    EXPECT_EQ(server_.Served("/rel/engine.release.minisig"), 1) << "an unchanged description is not checked again";
    EXPECT_EQ(server_.Served("/rel/kivarena-1.gl64"), 1);
    EXPECT_EQ(ReadFile(statefile), before);
    EXPECT_EQ(Plug_ReleaseInstalledVersion(), 1u);
    Stop(rec);
}

TEST_F(ReleaseStartTest, ANewerReleaseIsFetchedInTheBackgroundForTheNextStart)
{
    Publish(1, engine1_);
    Stop(PlayOnce());
    Publish(2, engine2_);
    RecordingContext *rec = PlayOnce();  // runs version 1 at once
    EXPECT_FALSE(rec->Saw("Looking up the game engine's release."));
    ASSERT_TRUE(WaitFor([&] { return rec->Saw("The game engine was updated; it will be used the next time you start."); },
                        60s));
    Stop(rec);
    Stop(PlayOnce());
    EXPECT_EQ(ReadFile(home_.installed()), engine2_);
    EXPECT_EQ(Plug_ReleaseInstalledVersion(), 2u);
    // An unchanged description costs a 304.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &r : server_.requests())
            if (r.find("If-None-Match: ") != std::string::npos)
                return true;
        return false;
    }, 30s));
}

// Pages that each run an engine of their own (multiple) all show the
// engine they run: each hears that an update is ready, not only one.
TEST_F(ReleaseStartTest, EveryRunningPageHearsOfAnUpdate)
{
    Publish(1, engine1_);
    Stop(PlayOnce());
    auto startmultiple = [&] {
        recs_.push_back(std::make_unique<RecordingContext>());
        RecordingContext *rec = recs_.back().get();
        EXPECT_EQ(Plug_SetFloat(rec->ctx(), Plug_FindProp(rec->ctx(), "multiple"), 1), 1);
        EXPECT_EQ(Plug_StartContext(rec->ctx()), 1);
        EXPECT_TRUE(WaitFor([&] { return rec->Saw("Ready"); }, 60s)) << rec->Status();
        // The engine runs before its install is over: the files are looked
        // at once it is.
        EXPECT_TRUE(WaitFor([] { return !Plug_EngineInstallUnderWay(); }, 60s));
        return rec;
    };
    RecordingContext *first = startmultiple();
    Publish(2, engine2_);
    RecordingContext *second = startmultiple();  // its start fetches the description
    const std::string notice = "The game engine was updated; it will be used the next time you start.";
    for (RecordingContext *rec : {first, second})
        EXPECT_TRUE(WaitFor([&] { return rec->Saw(notice); }, 60s)) << rec->Status();
    Stop(first);
    Stop(second);
}

TEST_F(ReleaseStartTest, AnEngineBelowTheMinimumIsUpdatedBeforeItRuns)
{
    Publish(1, engine1_);
    Stop(PlayOnce());
    Publish(2, engine2_, 2);
    server_.Remove("/rel/kivarena-2.gl64");  // the background update fails
    // The start that fetches the description still runs version 1 (it was
    // allowed when the start began); the one after may not, and waits.
    Stop(PlayOnce());
    ASSERT_TRUE(LogShows("HTTP: 404"));
    server_.Put("/rel/kivarena-2.gl64", {engine2_});
    RecordingContext *next = PlayOnce();
    bool security = false;
    for (const std::string &text : next->Statuses())
        security = security || text.rfind("The game engine is being updated for security.", 0) == 0;
    EXPECT_TRUE(security);
    EXPECT_EQ(ReadFile(home_.installed()), engine2_);
    EXPECT_NE(Log().find("below the minimum version 2"), std::string::npos);
    Stop(next);
}

TEST_F(ReleaseStartTest, RefusedReleasesAreLoggedAndNothingOfThemRuns)
{
    Publish(2, engine1_);
    Stop(PlayOnce());
    // A rollback to version 1, validly signed: refused, version 2 runs on.
    Publish(1, engine2_);
    Stop(PlayOnce());
    EXPECT_TRUE(LogShows("its version is lower than one accepted before"));
    // A tampered description under a good signature.
    std::string desc = Description(3, Sha256Hex(engine2_), 1, future, "kivarena-1.gl64", engine2_.size());
    std::string sig = publisher_.Sign(desc);
    server_.Put("/rel/engine.release", {Description(3, Sha256Hex(engine2_), 1, future, "kivarena-1.gl64", 1)});
    server_.Put("/rel/engine.release.minisig", {sig});
    Stop(PlayOnce());
    EXPECT_TRUE(LogShows("its signature does not verify"));
    EXPECT_EQ(ReadFile(home_.installed()), engine1_);
    EXPECT_EQ(server_.Served("/rel/kivarena-1.gl64"), 0) << "no refused release is downloaded";
}

// engineversion is known before any start in this process: read from the
// release state and the engine's seal, not from the network.
TEST_F(ReleaseStartTest, EngineVersionIsReadFromTheStateBeforeAnyStart)
{
    RecordingContext page;
    int field = Plug_FindProp(page.ctx(), "engineversion");
    auto read = [&] {
        int version = -1;
        EXPECT_EQ(Plug_GetInteger(page.ctx(), field, &version), 1);
        return version;
    };
    EXPECT_EQ(read(), 0) << "nothing installed";
    EXPECT_EQ(Plug_SetInteger(page.ctx(), field, 7), 0) << "read only";
    EXPECT_EQ(Plug_SetString(page.ctx(), field, "7"), 0) << "read only";
    Publish(3, engine1_);
    Stop(PlayOnce());
    EXPECT_EQ(read(), 3);
    // The plug-in loaded again, offline: the state tells.
    Plug_ReleaseClose();
    kivtest::CollectEngineDownload();
    int asked = server_.Served("/rel/engine.release");
    server_.Remove("/rel/engine.release");
    EXPECT_EQ(read(), 3);
    EXPECT_EQ(server_.Served("/rel/engine.release"), asked) << "reading it fetches nothing";
    // An engine changed behind the seal's back is no release until checked.
    std::string changed = engine1_ + "x";
    unlink(home_.installed().c_str());
    WriteFile(home_.installed(), changed);
    chmod(home_.installed().c_str(), 0500);
    EXPECT_EQ(read(), 0);
}

// The engine's digest is the description's in both cases: only the size
// check stops a body shorter than its release, and the download's limit
// (the release's size) one longer.
TEST_F(ReleaseStartTest, AnEngineOfAnotherSizeThanItsReleaseIsRefused)
{
    struct Case {
        const char *name;
        size_t size;
        std::string logged;
    } cases[] = {
        {"body shorter than the release", engine1_.size() + 1, "it is " + std::to_string(engine1_.size()) + " bytes"},
        {"body longer than the release", engine1_.size() - 1, "it is longer than the "},
    };
    for (const Case &c : cases) {
        // Each case is a first start: nothing accepted, nothing fetched.
        kivtest::CollectEngineDownload();
        unlink((home_.statedir() + plug_releasestatename).c_str());
        Publish(1, engine1_, 1, future, c.size);
        RecordingContext *rec = Start();
        ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }, 60s)) << c.name;
        EXPECT_EQ(rec->Status(), "Engine download refused: it was not the expected engine, and it was not run.")
            << c.name;
        EXPECT_FALSE(rec->Saw("Ready")) << c.name;
        EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1) << c.name;
        EXPECT_NE(Log().find("Engine download refused: " + c.logged), std::string::npos)
            << c.name << "\n" << Log();
    }
}

TEST_F(ReleaseStartTest, AnUpdateCutShortLeavesTheOldEngineAndTheNextStartFinishesIt)
{
    Publish(1, engine1_);
    Stop(PlayOnce());
    Publish(2, engine2_);
    server_.Put("/rel/kivarena-2.gl64", {engine2_, engine2_.size() / 2});
    Stop(PlayOnce());
    ASSERT_TRUE(WaitFor([&] { return Log().find("Keeping ") != std::string::npos; }, 30s));
    ASSERT_TRUE(WaitFor([&] {
        download_t *dl = Sys_AtomicLoad(&enginedownloadactive);  // nothing collects it meanwhile
        return !dl || Plug_DownloadSettled(dl);
    }, 30s));
    server_.Put("/rel/kivarena-2.gl64", {engine2_});
    RecordingContext *old = PlayOnce();
    // The update may be installed in the background meanwhile: what runs is
    // the engine the start found.
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(old->ctx()->enginepid) + "/exe"), engine1_)
        << "the old engine keeps running";
    ASSERT_TRUE(WaitFor([&] { return old->Saw("The game engine was updated; it will be used the next time you start."); },
                        60s));
    EXPECT_NE(Log().find("Resuming the engine download after"), std::string::npos);
    Stop(old);
    Stop(PlayOnce());
    EXPECT_EQ(ReadFile(home_.installed()), engine2_);
}

}  // namespace
