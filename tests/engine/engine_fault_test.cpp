// KIVENGINE_FAULT: each named misbehaviour and what a host can observe of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_process.h"

namespace kivtest {
namespace {

// The long-line=2000 case sends this and expects "status Ready"; the long-line=3 case leaves it
// out and expects no such line.
const std::string kRecenter = "vid_recenter 0 0 320 240 (nil)\n";

// Builds the expected line of exactly length bytes, without its newline. Each letter follows from
// its column, so after the 7 bytes of "status " the first one is 'h'. Below 7 bytes the word is
// left out and the letters start at 'a': 3 gives "abc".
std::string LongStatus(std::size_t length)
{
    std::string line = length >= 7 ? "status " : "";
    while (line.size() < length)
        line += static_cast<char>('a' + line.size() % 26);
    return line;
}

// One row of the table: how the engine is started, what it must show first, what is then done to
// it, and how it must end. Each field has a default, so a row names only what matters to it, but
// designated initializers must keep the order of declaration.
struct FaultCase {
    const char *name = "";
    std::string fault{};
    std::vector<std::string> args{};
    std::string input{};        // sent at once
    bool close_input = false;   // and then the input ends
    // How the first phase ends: a given line arrives, a volume of output
    // arrives, or (when both are empty) the output ends.
    std::string wait_line{};
    // Looked at only when wait_line is empty; 0 means no volume is awaited.
    std::size_t min_output = 0;
    // Unset leaves the output uncompared, while an empty string demands that there was none.
    std::optional<std::string> output{};  // the exact output of the first phase
    bool stays = false;                   // the engine must still run afterwards
    std::string later_input{};            // then sent
    std::vector<int> signals{};           // then sent in turn; all but the last must be survived
    // The end: an exit status, or a signal when `by_signal`.
    bool by_signal = false;
    int code = 0;
    std::string stderr_has{};  // standard error must hold this
    bool stderr_empty = false;
};

std::vector<FaultCase> Cases()
{
    std::vector<FaultCase> cases;
    auto add = [&cases](FaultCase c) { cases.push_back(std::move(c)); };

    add({.name = "exit-now exits before reading", .fault = "exit-now", .output = "", .code = 0});
    add({.name = "crash-start dies before writing", .fault = "crash-start", .output = "", .by_signal = true,
         .code = SIGSEGV});
    add({.name = "crash-after=0 dies once it starts reading", .fault = "crash-after=0", .input = kRecenter,
         .output = "status Starting\n", .by_signal = true, .code = SIGSEGV});
    // The third input line asks for the name, which would add an answer to the output. Its absence
    // shows that the engine died after the second line.
    add({.name = "crash-after=2 dies after its second line",
         .fault = "crash-after=2",
         .args = {"+join", "10.0.0.1:27500"},
         .input = kRecenter + "name \"A\"\nname\n",
         .output = "status Starting\nstatus Ready\nstatus Connecting to 10.0.0.1:27500\ncurserver 10.0.0.1:27500\n",
         .by_signal = true,
         .code = SIGSEGV});
    // An unknown option and an unknown command are thrown in, and both streams must still stay
    // empty. Exit status 0 shows that the quit was obeyed all the same.
    add({.name = "silent says nothing but works",
         .fault = "silent",
         .args = {"+join", "10.0.0.1:27500", "-bogus"},
         .input = kRecenter + "connect \"x:1\"\nname\nnonsense\nquit force\n",
         .output = "",
         .code = 0,
         .stderr_empty = true});
    add({.name = "long-line writes one line of N bytes",
         .fault = "long-line=2000",
         .input = kRecenter + "quit force\n",
         .output = "status Starting\n" + LongStatus(2000) + "\nstatus Ready\n",
         .code = 0});
    add({.name = "long-line shorter than a status word",
         .fault = "long-line=3",
         .input = "quit force\n",
         .output = "status Starting\nabc\n",
         .code = 0});
    add({.name = "close-stdout ends the output, not the engine",
         .fault = "close-stdout",
         .input = kRecenter,
         .output = "",
         .stays = true,
         .later_input = "quit force\n",
         .code = 0});
    add({.name = "close-stdout still ends at the end of input",
         .fault = "close-stdout",
         .close_input = true,
         .output = "",
         .code = 0});
    // The name query comes after the quit, so its answer proves that the engine read on past it.
    // The output does not end by itself here, hence the awaited line.
    add({.name = "ignore-quit goes on after quit and the end of input, until killed",
         .fault = "ignore-quit",
         .input = kRecenter + "quit force\nname\n",
         .close_input = true,
         .wait_line = "\"name\" is \"\"",
         .stays = true,
         .signals = {SIGTERM},
         .by_signal = true,
         .code = SIGTERM,
         .stderr_has = "ignoring quit"});
    // SIGTERM comes first and must be survived; SIGKILL, which no process can catch or ignore,
    // ends the run.
    add({.name = "ignore-term needs SIGKILL",
         .fault = "ignore-term,ignore-quit",
         .input = kRecenter + "quit force\n",
         .wait_line = "status Ready",
         .stays = true,
         .signals = {SIGTERM, SIGKILL},
         .by_signal = true,
         .code = SIGKILL});
    // 4 MiB is far more than a pipe holds by default, so the engine gets that far only while the
    // test keeps reading.
    add({.name = "flood writes without end and still obeys quit",
         .fault = "flood",
         .min_output = 4 * 1024 * 1024,
         .stays = true,
         .later_input = "quit force\n",
         .code = 0});
    // The valid crash-start comes first in the list, yet the engine must exit with 2 and not die
    // by a signal: a bad name is refused before any fault takes effect.
    add({.name = "an unknown fault is refused loudly",
         .fault = "crash-start,explode",
         .output = "",
         .code = 2,
         .stderr_has = "unknown fault \"explode\""});
    return cases;
}

TEST(EngineFaults, EachMisbehaviourShowsAsNamed)
{
    for (const FaultCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        EngineProcess engine({c.args, {{"KIVENGINE_FAULT", c.fault}}, ""});
        engine.Send(c.input);  // may fail: some engines never read
        if (c.close_input)
            engine.CloseInput();

        // The ASSERT checks leave the whole test, so a first phase that never finishes also stops
        // the later cases; a failed EXPECT lets them run.
        if (!c.wait_line.empty()) {
            ASSERT_TRUE(engine.WaitForLine(c.wait_line)) << engine.output();
        } else if (c.min_output) {
            EXPECT_GE(engine.Drain(c.min_output, 20s), c.min_output);
            // Only the first 16 bytes, "status Starting" and its newline, are fixed; the amount of
            // flood after them varies.
            EXPECT_EQ(engine.output().substr(0, 16), "status Starting\n");
        } else {
            ASSERT_TRUE(engine.ReadToEnd()) << "output did not end";
        }
        if (c.output) {
            EXPECT_EQ(engine.output(), *c.output);
        }
        if (c.stays) {
            // Staying alive is judged over 300 ms, which each such case adds to the test's running
            // time.
            EXPECT_FALSE(engine.WaitExit(300ms)) << "the engine ended too early";
        }

        if (!c.later_input.empty()) {
            EXPECT_TRUE(engine.Send(c.later_input));
        }
        for (std::size_t i = 0; i < c.signals.size(); i++) {
            engine.Signal(c.signals[i]);
            // The last signal is not checked here, since it is the one meant to end the engine;
            // the wait below judges it.
            if (i + 1 < c.signals.size()) {
                EXPECT_FALSE(engine.WaitExit(300ms)) << "signal " << c.signals[i] << " ended it";
            }
        }
        if (c.min_output) {
            EXPECT_TRUE(engine.ReadToEnd(20s));  // keep reading, so the flood cannot block it
        }

        auto status = engine.WaitExit(10s);
        if (c.by_signal) {
            // In the failure message -1 stands for an engine that gave no status within the 10
            // seconds.
            EXPECT_TRUE(KilledBy(status, c.code)) << (status ? *status : -1);
        } else {
            EXPECT_TRUE(ExitedWith(status, c.code)) << (status ? *status : -1);
        }
        std::string errors = engine.Errors();
        if (!c.stderr_has.empty()) {
            EXPECT_NE(errors.find(c.stderr_has), std::string::npos) << errors;
        }
        if (c.stderr_empty) {
            EXPECT_EQ(errors, "");
        }
    }
}

}  // namespace
}  // namespace kivtest
