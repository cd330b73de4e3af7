#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "plugin/plug_props.h"
#include "plugin/plug_settings.h"
#include "plugin_fixture.h"

namespace {

enum { SERVER_UNNAMED = 0, SERVER = 1, RUNNING = 2, STARTSERVER = 3, JOIN = 4, PLAYERNAME = 5, SKIN = 6,
       PASSWORD = 10, FULLSCREEN = 12, DATADOWNLOAD = 13, GAME = 14, AVAILVER = 15, PLUGVER = 16,
       MULTIPLE = 17, SPLASH = 18, STREAM = 19, MAP = 20, BUILD = 21, CONFINED = 22, CONFINEMENT = 23, ENGINEVERSION = 24,
       ENDROW = 25 };

// A context with a stand-in engine pipe that the test reads back; "running"
// is set by hand, so no engine run is involved.
class PropsTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the context is put back to having no run and no
    // pipe before rec_ tears it down.
    void TearDown() override
    {
        ctx()->running = 0;
        // Cleared before the close below, or the context would go into its destruction still
        // holding the number of a closed descriptor.
        ctx()->pipetoengine = 0;
        // Both stay -1 in a test that never attached an engine, and then there is nothing to
        // close.
        if (fds_[0] >= 0)
            close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    pluginctx_t *ctx() { return rec_.ctx(); }
    // Sets "running" to 1 as well as the pipe; a test that wants the pipe alone sets "running"
    // back to 0 afterwards. A failed assertion here leaves only this helper, not the calling test.
    void AttachEngine()
    {
        // Non-blocking matters for Sent: the write end stays open, so a blocking read of the
        // emptied pipe would hang the test instead of ending the loop.
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
        ctx()->pipetoengine = fds_[1];
        ctx()->running = 1;
    }
    // Returns everything written since the last call and leaves the pipe empty. Without an
    // attached engine the result is an empty string.
    std::string Sent()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while (fds_[0] >= 0 && (n = read(fds_[0], buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Keeps three outcomes apart: a getter that returned 0 gives "<refused>", a success with a
    // null pointer gives "<null>", and an empty text stays empty.
    std::string GetString(int index)
    {
        const char *value = nullptr;
        if (!Plug_GetString(ctx(), index, &value))
            return "<refused>";
        // Copied before the value is handed back through Plug_GotString, so the result does not
        // depend on the pointer afterwards.
        std::string text = value ? value : "<null>";
        Plug_GotString(value);
        return text;
    }

    // Declared before rec_ and so destroyed after it: HOME points at the temporary directory for
    // the context's whole life.
    kivtest::EngineHome home_;
    kivtest::RecordingContext rec_;
    int fds_[2] = {-1, -1};
};

TEST(PropertyTableTest, LookupByNameOrEngineVariable)
{
    const std::pair<const char *, int> table[] = {
        {"SERVER", SERVER},   {"", SERVER_UNNAMED}, {"skin", SKIN},     {"SkIn", SKIN},   {"playername", PLAYERNAME},
        {"name", -1},         {"password", PASSWORD}, {"vid_fullscreen", -1}, {"fullscreen", FULLSCREEN},
        {"build", BUILD},     {"nosuchthing", -1},  {"running ", -1}, {"EngineVersion", ENGINEVERSION},
    };
    for (const auto &[name, index] : table)
        EXPECT_EQ(Plug_FindProp(nullptr, name), index) << '"' << name << '"';
    EXPECT_EQ(Plug_FindProp(nullptr, nullptr), -1);
}

TEST(PropertyTableTest, EndRowClosesTheTable)
{
    // The end row is the one with neither a name nor a variable. Each row before it must have at
    // least one of the two, or a walk that stops at the first empty row would miss the rest.
    const pscript_property_t &end = pscript_properties[ENDROW];
    EXPECT_EQ(end.name, nullptr);
    EXPECT_EQ(end.cvar, nullptr);
    for (int i = 0; i < ENDROW; i++)
        EXPECT_TRUE(pscript_properties[i].name || pscript_properties[i].cvar) << i;
    EXPECT_STREQ(pscript_properties[PLAYERNAME].cvar, "name");
    EXPECT_STREQ(pscript_properties[11].cvar, "cl_download_mapsrc");
    EXPECT_STREQ(pscript_properties[FULLSCREEN].cvar, "vid_fullscreen");
}

TEST_F(PropsTest, InvalidIndicesAndArgumentsAreRefused)
{
    // The values sit just outside both ends (-1, 23 and 24) and far from them. int{ENDROW} is
    // needed because a braced list in a range-for must have a single type, and the bare enumerator
    // is not an int.
    for (int index : {-1, int{ENDROW}, ENDROW + 1, 1000, -1000}) {
        const char *s = nullptr;
        int i = 0;
        float f = 0;
        EXPECT_EQ(Plug_SetString(ctx(), index, "x"), 0) << index;
        EXPECT_EQ(Plug_GetString(ctx(), index, &s), 0) << index;
        EXPECT_EQ(Plug_SetInteger(ctx(), index, 1), 0) << index;
        EXPECT_EQ(Plug_GetInteger(ctx(), index, &i), 0) << index;
        EXPECT_EQ(Plug_SetFloat(ctx(), index, 1), 0) << index;
        EXPECT_EQ(Plug_GetFloat(ctx(), index, &f), 0) << index;
        EXPECT_EQ(Plug_SetWString(ctx(), index, L"x"), 0) << index;
    }
    EXPECT_EQ(Plug_SetString(nullptr, SERVER, "x"), 0);
    EXPECT_EQ(Plug_SetString(ctx(), SERVER, nullptr), 0);
    EXPECT_EQ(Plug_SetWString(ctx(), SERVER, nullptr), 0);
    int i = 0;
    // RUNNING does have an integer getter, so the null context is the only reason for this
    // refusal.
    EXPECT_EQ(Plug_GetInteger(nullptr, RUNNING, &i), 0);
}

// One write through one of the typed setters, and what it must leave.
struct WriteCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::function<int(pluginctx_t *)> write;
    // What the setter itself must return: 1 when the property takes a write of that type, 0 when
    // it does not.
    int result;
    // Looks at the context after the write; null when the return value is all there is to check.
    std::function<void(pluginctx_t *)> check;
};

// Values are converted to the property's own form. "5" and 5 both leave multiple at 1, and a
// target of 300 characters keeps its first 255. An availver of 10500, the number PLUGVER reads as,
// leaves 0, while 10600 is stored; 1e300 is too large for a float and becomes infinity. The writes
// to RUNNING all come out as 0, the state the context is already in (0.7 is truncated), so
// contextthread must still be null.
const WriteCase write_cases[] = {
    {"ServerAsIntegerIsRefused", [](pluginctx_t *c) { return Plug_SetInteger(c, SERVER, 5); }, 0,
     [](pluginctx_t *c) { EXPECT_EQ(c->launchmode, LAUNCH_NONE); }},
    {"ServerAsFloatIsRefused", [](pluginctx_t *c) { return Plug_SetFloat(c, SERVER, 5); }, 0,
     [](pluginctx_t *c) { EXPECT_EQ(c->launchmode, LAUNCH_NONE); }},
    {"ServerWithoutRunSetsTheLaunch", [](pluginctx_t *c) { return Plug_SetString(c, SERVER, "10.0.0.1:27500"); }, 1,
     [](pluginctx_t *c) {
         // A plain address written without a run is only stored, as a join with the text as its
         // target. During a run the same write sends a connect command instead.
         EXPECT_EQ(c->launchmode, LAUNCH_JOIN);
         EXPECT_STREQ(c->launchtarget, "10.0.0.1:27500");
     }},
    {"JoinBehavesAsServer", [](pluginctx_t *c) { return Plug_SetString(c, JOIN, "host"); }, 1,
     [](pluginctx_t *c) { EXPECT_STREQ(c->launchtarget, "host"); }},
    {"LaunchTargetIsCutTo255", [](pluginctx_t *c) { return Plug_SetString(c, STARTSERVER, std::string(300, 'h').c_str()); },
     1, [](pluginctx_t *c) { EXPECT_EQ(std::string(c->launchtarget), std::string(255, 'h')); }},
    {"MultipleFromText", [](pluginctx_t *c) { return Plug_SetString(c, MULTIPLE, "5"); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->multiple, 1u); }},
    {"MultipleFromInteger", [](pluginctx_t *c) { return Plug_SetInteger(c, MULTIPLE, 5); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->multiple, 1u); }},
    {"MultipleNaNIsZero",
     [](pluginctx_t *c) {
         // Set first so that a setter that did nothing would leave 1 behind and fail the check.
         c->multiple = 1;
         return Plug_SetFloat(c, MULTIPLE, NAN);
     },
     1, [](pluginctx_t *c) { EXPECT_EQ(c->multiple, 0u); }},
    {"AvailverNotAboveOwnVersion", [](pluginctx_t *c) { return Plug_SetFloat(c, AVAILVER, 10500.0f); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->availver, 0.0f); }},
    {"AvailverAbove", [](pluginctx_t *c) { return Plug_SetString(c, AVAILVER, "10600"); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->availver, 10600.0f); }},
    {"AvailverNaNStays", [](pluginctx_t *c) { return Plug_SetString(c, AVAILVER, "nan"); }, 1,
     [](pluginctx_t *c) { EXPECT_TRUE(std::isnan(c->availver)); }},
    {"AvailverHugeTextIsInfinity", [](pluginctx_t *c) { return Plug_SetString(c, AVAILVER, "1e300"); }, 1,
     [](pluginctx_t *c) { EXPECT_TRUE(std::isinf(c->availver)); }},
    {"PlugverCannotBeWritten", [](pluginctx_t *c) { return Plug_SetFloat(c, PLUGVER, 1); }, 0, nullptr},
    // Text read as an integer is cut to 32 bits: 2^32 is 0, the state "running" already has.
    {"RunningTextCutTo32Bits", [](pluginctx_t *c) { return Plug_SetString(c, RUNNING, "4294967296"); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->contextthread, nullptr); }},
    {"RunningFloatTruncates", [](pluginctx_t *c) { return Plug_SetFloat(c, RUNNING, 0.7f); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->contextthread, nullptr); }},
    {"RunningHugeFloatDoesNotOverflow", [](pluginctx_t *c) { return Plug_SetFloat(c, RUNNING, NAN); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(c->contextthread, nullptr); }},
    {"DatadownloadRefusesNothing", [](pluginctx_t *c) { return Plug_SetString(c, DATADOWNLOAD, "http://x/$;a"); }, 1,
     [](pluginctx_t *c) { EXPECT_STREQ(c->manifesturl, "http://x/$;a"); }},
    {"GameReplaced", [](pluginctx_t *c) { return Plug_SetString(c, GAME, "quake2 ctf"); }, 1,
     [](pluginctx_t *c) { EXPECT_STREQ(c->game, "quake2 ctf"); }},
    {"SplashUrlCut", [](pluginctx_t *c) { return Plug_SetString(c, SPLASH, std::string(400, 's').c_str()); }, 1,
     [](pluginctx_t *c) { EXPECT_EQ(strlen(c->splashurl), 255u); }},
    {"SplashUrlItself",
     [](pluginctx_t *c) {
         // Loopback, as the write starts a download: a port nobody answers on.
         strcpy(c->splashurl, "http://127.0.0.1:1/s.png");
         // The source is the very buffer the setter writes to, so this checks that the text
         // survives being copied onto itself.
         return Plug_SetString(c, SPLASH, c->splashurl);
     },
     1, [](pluginctx_t *c) { EXPECT_STREQ(c->splashurl, "http://127.0.0.1:1/s.png"); }},
    {"WideTextCutTo1023Bytes", [](pluginctx_t *c) { return Plug_SetWString(c, DATADOWNLOAD, std::wstring(1500, L'w').c_str()); },
     1, [](pluginctx_t *c) { EXPECT_EQ(std::string(c->manifesturl), std::string(1023, 'w')); }},
    // The tests run in the C locale, which cannot express this character.
    {"WideTextTheLocaleCannotConvert", [](pluginctx_t *c) { return Plug_SetWString(c, DATADOWNLOAD, L"caf\u00e9"); }, 0,
     [](pluginctx_t *c) { EXPECT_EQ(c->manifesturl, nullptr); }},
};

class PropsWriteTest : public PropsTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(PropsWriteTest, Writes)
{
    const WriteCase &c = GetParam();
    EXPECT_EQ(c.write(ctx()), c.result);
    if (c.check)
        c.check(ctx());
    // Holds for every case, the writes to RUNNING included: none of them may begin a run.
    EXPECT_EQ(ctx()->running, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PropsWriteTest, ::testing::ValuesIn(write_cases),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return info.param.name; });

// Values a handler refuses leave the context alone; the write still counts.
TEST_F(PropsTest, RefusedValuesChangeNothing)
{
    // The separators, expansion sign, quote and line ends that would change an engine command are
    // refused. GAME also refuses slashes, backslashes, colons and dots, which is why "q.1" fails
    // while "quake2 ctf" is accepted in the cases above.
    const std::pair<int, const char *> table[] = {
        {SERVER, "a$b"},  {SERVER, "a;b"},  {SERVER, "a\nb"},  {STARTSERVER, "$x"}, {JOIN, ";"},
        {STREAM, "x;y"},  {MAP, "dm4\n"},   {GAME, "../etc"},  {GAME, "a/b"},      {GAME, "a\\b"},
        {GAME, "c:"},     {GAME, "q.1"},    {GAME, "$x"},      {GAME, "a;b"},      {GAME, "a\nb"},
        {STREAM, "a\"b"}, {MAP, "dm4\r"},  {SERVER, "x\" y"},
    };
    // The pipe is needed even though no run is wanted: STREAM and MAP send their command without
    // one, so a refused value that slipped through would show up in Sent.
    AttachEngine();
    ctx()->running = 0;  // the launch fields are changed only without a run
    for (const auto &[index, value] : table) {
        EXPECT_EQ(Plug_SetString(ctx(), index, value), 1) << index << " " << value;
        EXPECT_EQ(ctx()->launchmode, LAUNCH_NONE) << value;
        EXPECT_STREQ(ctx()->launchtarget, "") << value;
        // "q1" is what a fresh context holds. All values go to the same context, so one that was
        // wrongly accepted would also fail the rows after it.
        EXPECT_STREQ(ctx()->game, "q1") << value;
    }
    EXPECT_EQ(Sent(), "");
}

TEST_F(PropsTest, LaunchSettersOfStreamAndMapSendTheirCommand)
{
    AttachEngine();
    // Leaves the pipe in place with "running" at 0. In this state the two setters both store the
    // launch and write their command.
    ctx()->running = 0;
    EXPECT_EQ(Plug_SetString(ctx(), STREAM, "2@qtv:28000"), 1);
    EXPECT_EQ(ctx()->launchmode, LAUNCH_STREAM);
    EXPECT_EQ(Plug_SetString(ctx(), MAP, "dm6"), 1);
    EXPECT_EQ(ctx()->launchmode, LAUNCH_MAP);
    EXPECT_STREQ(ctx()->launchtarget, "dm6");
    EXPECT_EQ(Sent(), "qtvplay \"2@qtv:28000\"\nmap \"dm6\"\n");
}

TEST_F(PropsTest, ServerDuringARunConnects)
{
    AttachEngine();
    EXPECT_EQ(Plug_SetString(ctx(), SERVER, "10.0.0.2:27500"), 1);
    EXPECT_EQ(Plug_SetString(ctx(), SERVER_UNNAMED, "10.0.0.3"), 1);
    // During a run the address goes to the engine alone; the stored launch must stay as it was.
    EXPECT_EQ(ctx()->launchmode, LAUNCH_NONE);
    EXPECT_STREQ(ctx()->launchtarget, "");
    EXPECT_EQ(Sent(), "connect \"10.0.0.2:27500\"\nconnect \"10.0.0.3\"\n");
}

TEST_F(PropsTest, ServerReadsTheTargetOrWhatTheEngineReported)
{
    // Without a run SERVER reads back the stored target. Once a run is on it reads curserver,
    // while STARTSERVER goes on reading the target. JOIN can be written but has no string getter.
    Plug_SetString(ctx(), STARTSERVER, "start.example");
    EXPECT_EQ(GetString(SERVER), "start.example");
    EXPECT_EQ(GetString(STARTSERVER), "start.example");
    EXPECT_EQ(GetString(JOIN), "<refused>");
    AttachEngine();
    // A null curserver must read as an empty text, which GetString would otherwise show as
    // "<null>".
    EXPECT_EQ(GetString(SERVER), "") << "the engine has not reported a server yet";
    ctx()->curserver = strdup("10.0.0.1:27500");
    EXPECT_EQ(GetString(SERVER_UNNAMED), "10.0.0.1:27500");
    EXPECT_EQ(GetString(STARTSERVER), "start.example");
}

// A write to an engine variable is kept for the next engine start and, during
// a run, also goes to the engine at once; a refused value does neither.
struct VariableCase {
    const char *name;
    std::function<int(pluginctx_t *)> write;
    // The exact line expected both when a write is sent at once and when the kept value is sent
    // again.
    const char *sent;  // null: refused
};

// Each accepted value becomes one line: the variable, the value in quotes and a line end. Numbers
// are turned into text first, so the float 4.5 is sent with six decimals as "4.500000" and the
// integer 1 as "1". Rows 7 and 8 are given by number, as the enum has no name for them.
const VariableCase variable_cases[] = {
    {"PlayerNameText", [](pluginctx_t *c) { return Plug_SetString(c, PLAYERNAME, "Ranger"); }, "name \"Ranger\"\n"},
    {"SkinByVariableName", [](pluginctx_t *c) { return Plug_SetString(c, Plug_FindProp(c, "skin"), "base"); },
     "skin \"base\"\n"},
    {"FullscreenInteger", [](pluginctx_t *c) { return Plug_SetInteger(c, FULLSCREEN, 1); }, "vid_fullscreen \"1\"\n"},
    {"TopcolorFloat", [](pluginctx_t *c) { return Plug_SetFloat(c, 8, 4.5f); }, "topcolor \"4.500000\"\n"},
    {"PasswordWide", [](pluginctx_t *c) { return Plug_SetWString(c, PASSWORD, L"secret"); }, "password \"secret\"\n"},
    {"SeparatorRefused", [](pluginctx_t *c) { return Plug_SetString(c, PLAYERNAME, "x;quit"); }, nullptr},
    {"ExpansionRefused", [](pluginctx_t *c) { return Plug_SetString(c, SKIN, "$rcon"); }, nullptr},
    {"LineBreakRefused", [](pluginctx_t *c) { return Plug_SetString(c, SKIN, "a\nquit"); }, nullptr},
    // A quote would end the value early; a carriage return ends many consoles' lines.
    {"QuoteRefused", [](pluginctx_t *c) { return Plug_SetString(c, PLAYERNAME, "x\" +exec evil \""); }, nullptr},
    {"CarriageReturnRefused", [](pluginctx_t *c) { return Plug_SetString(c, 7, "a\rquit"); }, nullptr},
    {"ControlRefused", [](pluginctx_t *c) { return Plug_SetString(c, SKIN, "a\tb"); }, nullptr},
};

class PropsVariableTest : public PropsTest, public ::testing::WithParamInterface<VariableCase> {};

TEST_P(PropsVariableTest, KeptWithoutARunSentDuringOne)
{
    const VariableCase &c = GetParam();
    AttachEngine();
    ctx()->running = 0;
    // A refused engine variable returns 0, unlike the properties in RefusedValuesChangeNothing,
    // which return 1 and just leave the context alone.
    EXPECT_EQ(c.write(ctx()), c.sent ? 1 : 0);
    EXPECT_EQ(Sent(), "") << "nothing is sent without a run";
    Plug_SendSettings(ctx());  // what an engine gets as it starts
    EXPECT_EQ(Sent(), c.sent ? c.sent : "");
    ctx()->running = 1;
    EXPECT_EQ(c.write(ctx()), c.sent ? 1 : 0);
    EXPECT_EQ(Sent(), c.sent ? c.sent : "") << "sent once, at once";
    // The pipe was drained by the check above, so what arrives now comes from the kept value. It
    // must be there a second time, as sending does not use it up.
    Plug_SendSettings(ctx());
    EXPECT_EQ(Sent(), c.sent ? c.sent : "") << "and kept for the next engine";
}

TEST_F(PropsTest, KeptSettingsHoldTheLastAcceptedValueOfEachVariable)
{
    AttachEngine();
    ctx()->running = 0;
    // password "..." and its line end in the 1022 bytes of one command
    const std::string longest(1010, 'p'), toolong(1011, 'p');
    // The writes go in this order to one context, so later rows build on earlier ones. For the
    // password limit, the name, space and opening quote take 10 bytes and the closing quote and
    // line end 2: 1010 characters make 1022 bytes and fit, 1011 make 1023 and are refused, leaving
    // the longest accepted value in place.
    const struct {
        int index;
        const char *value;
        int result;
    } writes[] = {
        {FULLSCREEN, "1", 1},
        {PLAYERNAME, "Nobody", 1},
        {PLAYERNAME, "Visitor", 1},       // the last value wins
        {PLAYERNAME, "x;quit", 0},        // a refused value keeps the one before
        {SKIN, "base", 1},
        {SKIN, "", 1},                    // an empty value is a value
        {PASSWORD, longest.c_str(), 1},
        {PASSWORD, toolong.c_str(), 0},  // the line would not fit one command
    };
    for (auto &w : writes)
        EXPECT_EQ(Plug_SetString(ctx(), w.index, w.value), w.result) << w.index << " " << w.value;
    // What is kept is the finished command line with its quotes and line end, not the bare value.
    EXPECT_STREQ(Plug_KeptSetting(ctx(), PLAYERNAME), "name \"Visitor\"\n");
    EXPECT_EQ(Plug_KeptSetting(ctx(), 7), nullptr) << "team was never written";
    EXPECT_EQ(Plug_KeptSetting(ctx(), GAME), nullptr) << "only engine variables are kept";
    Plug_SendSettings(ctx());
    // Fullscreen was written first but comes last, because its row 12 follows rows 5, 6 and 10.
    // The skin set to an empty text still gets its line, unlike a variable that was never written.
    EXPECT_EQ(Sent(), "name \"Visitor\"\nskin \"\"\npassword \"" + longest + "\"\nvid_fullscreen \"1\"\n")
        << "in the table's order";
    // Freeing must leave the context usable: the send that follows finds nothing kept and writes
    // nothing.
    Plug_FreeSettings(ctx());
    Plug_SendSettings(ctx());
    EXPECT_EQ(Sent(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PropsVariableTest, ::testing::ValuesIn(variable_cases),
                         [](const ::testing::TestParamInfo<VariableCase> &info) { return info.param.name; });

TEST_F(PropsTest, NumericGetters)
{
    float f = 0;
    // Starts at -1 so that the 0 read from RUNNING proves the getter stored something.
    int i = -1;
    EXPECT_EQ(Plug_GetFloat(ctx(), PLUGVER, &f), 1);
    EXPECT_EQ(f, 10500.0f);
    Plug_SetInteger(ctx(), MULTIPLE, 5);
    EXPECT_EQ(Plug_GetFloat(ctx(), MULTIPLE, &f), 1);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(Plug_GetInteger(ctx(), RUNNING, &i), 1);
    EXPECT_EQ(i, 0);
    // A property has getters only for certain types, and asking for another type is refused rather
    // than converted.
    EXPECT_EQ(Plug_GetInteger(ctx(), MULTIPLE, &i), 0) << "no integer getter";
    EXPECT_EQ(Plug_GetFloat(ctx(), RUNNING, &f), 0) << "no float getter";
}

TEST_F(PropsTest, BuildNamesTheBuildTime)
{
    std::string build = GetString(BUILD);
    // The text after "KIV" has the layout of the compiler's __DATE__ and __TIME__. __DATE__ pads a
    // day below ten with a space, so the pattern allows a space or a digit in that place.
    EXPECT_TRUE(std::regex_match(build, std::regex("KIV [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d")))
        << build;
}

}  // namespace
