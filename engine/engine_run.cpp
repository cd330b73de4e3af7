/*
 * Runs the engine as a loop that sleeps in poll, collects standard input into lines and finishes
 * each line before taking the next. HandleLine parses a line, lets Eng_HandleCommand update
 * state_, and then carries out the returned Reaction on the window and the output. Run sends the
 * start lines before it opens the window, so they do not wait for the display. The fault settings
 * alter single steps along this path.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/engine_output.h"
#include "engine/engine_probe.h"
#include "engine/engine_run.h"
#include "engine/engine_scene.h"
#include "engine/engine_state.h"
#include "engine/engine_window.h"

namespace kiveng {

namespace {

// An input line longer than this is dropped whole: the plug-in never sends
// one, and the buffer must not grow without end.
constexpr std::size_t kMaxInputLine = 64 * 1024;
// Lines written per turn of the loop in flood mode.
constexpr int kFloodBatch = 64;

// The newline comes on top of length. A length of 10 gives "status hij": the prefix fills 7
// places, and the letters continue from position 7.
std::string LongLine(long length)
{
    std::string line;
    line.reserve(static_cast<std::size_t>(length) + 1);
    if (length >= 7)
        line = "status ";
    while (line.size() < static_cast<std::size_t>(length))
        line += static_cast<char>('a' + (line.size() % 26));
    line += '\n';
    return line;
}

class EngineLoop {
public:
    EngineLoop(const StartOptions &options, const Faults &faults)
        : faults_(faults), out_(STDOUT_FILENO, faults.silent)
    {
        state_.start = options;
    }

    int Run()
    {
        if (faults_.close_stdout)
            out_.Close();
        for (const std::string &line : Eng_StartLines())
            out_.Line(line);
        if (faults_.long_line >= 0)
            out_.Raw(LongLine(faults_.long_line));
        for (const std::string &arg : state_.start.unknown)
            out_.Diagnostic("ignoring argument \"" + Eng_Printable(arg, 64) + "\"");

        std::string why;
        // A failure without a reason stays quiet, and the loop runs either way.
        if (!window_.Open(&why) && !why.empty())
            out_.Diagnostic(why + "; running headless");
        // HandleLine compares the count only after a line, so a limit of 0 has to be tested here.
        if (faults_.crash_after == 0)
            Eng_Crash();
        if (const char *folder = getenv("KIVENGINE_PROBE")) {
            for (const std::string &line : Eng_Probe(folder))
                out_.Line(line);
        }

        while (!quit_) {
            window_.ProcessEvents();
            // Must come before Wait, which may sleep without limit and would hold the reports
            // back.
            Report();
            if (window_.close_requested() && !faults_.ignore_quit)
                break;
            Wait();
            if (faults_.flood)
                Flood();
        }
        window_.Shutdown();
        return 0;
    }

private:
    void Report()
    {
        for (const std::string &text : window_.TakeReports())
            out_.Line("status " + text);
    }

    // Sleeps until input or an X event arrives (in flood mode only looks).
    void Wait()
    {
        pollfd fds[2];
        nfds_t n = 0;
        // Input takes slot 0 when it is open, which is why the test of fds[0] below also needs
        // input_open_. Activity on the X descriptor only ends the sleep; ProcessEvents handles it
        // on the next turn.
        if (input_open_)
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        int xfd = window_.fd();
        if (xfd >= 0)
            fds[n++] = {xfd, POLLIN, 0};
        // Once the output is closed there is nothing to flood, and blocking again keeps the loop
        // from spinning.
        bool flooding = faults_.flood && !out_.closed();
        int ready = poll(fds, n, flooding ? 0 : -1);
        if (ready > 0 && input_open_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadInput();
    }

    void ReadInput()
    {
        char buf[4096];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0) {
            EndOfInput();
            return;
        }
        // Bytes after a quit in the same read are left unhandled.
        for (ssize_t i = 0; i < got && !quit_; i++) {
            char c = buf[i];
            if (c == '\n') {
                if (!dropping_)
                    HandleLine(pending_);
                pending_.clear();
                dropping_ = false;
            } else if (!dropping_) {
                pending_ += c;
                // A line of exactly 65536 bytes still passes; the next byte starts the drop, which
                // lasts until the newline.
                if (pending_.size() > kMaxInputLine) {
                    out_.Diagnostic("input line longer than 64 KiB dropped");
                    pending_.clear();
                    dropping_ = true;
                }
            }
        }
    }

    void EndOfInput()
    {
        // At its end the input stays readable, so polling it further would wake the loop endlessly
        // when quit is ignored.
        input_open_ = false;
        if (!pending_.empty() && !dropping_)
            HandleLine(pending_);  // a last line without its "\n"
        pending_.clear();
        if (!faults_.ignore_quit)
            quit_ = true;
    }

    void HandleLine(const std::string &line)
    {
        Command cmd = Eng_ParseCommand(line);
        if (cmd.kind == CommandKind::Quit && faults_.ignore_quit) {
            out_.Diagnostic("ignoring quit");
        } else {
            Reaction r = Eng_HandleCommand(state_, cmd);
            // The window is placed before it is drawn, and both come before the lines go out. The
            // Report below then adds what the window work brought up.
            if (r.place_window)
                window_.Place(state_.geometry);
            if (r.redraw)
                window_.Show(Eng_BuildScene(state_));
            for (const std::string &text : r.lines)
                out_.Line(text);
            if (!r.diagnostic.empty())
                out_.Diagnostic(r.diagnostic);
            Report();
            if (r.quit)
                quit_ = true;
        }
        // Blank, unknown and ignored lines count too: a crash_after of 3 ends the run after the
        // third line of whatever kind.
        lines_handled_++;
        if (faults_.crash_after >= 0 && lines_handled_ >= faults_.crash_after)
            Eng_Crash();
    }

    void Flood()
    {
        for (int i = 0; i < kFloodBatch && !out_.closed(); i++)
            out_.Line("status Flood " + std::to_string(flood_count_++));
    }

    EngineState state_;
    Faults faults_;
    LineWriter out_;
    EngineWindow window_;
    std::string pending_;
    bool dropping_ = false;
    bool input_open_ = true;
    bool quit_ = false;
    long lines_handled_ = 0;
    unsigned long flood_count_ = 0;
};

}  // namespace

int Eng_Run(const StartOptions &options, const Faults &faults)
{
    EngineLoop loop(options, faults);
    return loop.Run();
}

}  // namespace kiveng
