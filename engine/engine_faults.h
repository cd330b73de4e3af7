// Misbehaviour on request, for the plug-in's fault tests. KIVENGINE_FAULT
// holds a comma-separated list of these names:
//
//   ignore-quit    "quit" lines and the end of the input are ignored; the
//                  engine goes on until a signal ends it.
//   ignore-term    SIGTERM is ignored, so only SIGKILL ends the engine.
//   crash-start    dies of SIGSEGV at once, before writing anything.
//   crash-after=N  dies of SIGSEGV right after handling its Nth input line
//                  (N = 0: as soon as it starts reading, after its start lines).
//   flood          writes "status Flood <n>" lines without pause while it
//                  goes on reading and answering its input.
//   long-line=N    right after "status Starting", writes one line of exactly
//                  N bytes and then "\n". The line begins with "status " (when
//                  N >= 7) and goes on with the letters a to z, repeated.
//   silent         writes nothing at all, on standard output or error, but
//                  otherwise works (and draws) as usual.
//   exit-now       exits at once with status 0, reading and writing nothing.
//   close-stdout   closes its standard output at once and goes on reading
//                  its input; "quit" and the end of input still end it.
//   leave-child    starts a child of its own that ignores SIGTERM and keeps
//                  the engine's standard output open for 30 seconds, then
//                  exits at once with status 0.
//
// An unknown name or a bad number makes the engine exit with status 2 after
// a message on standard error, so a mistyped test fails loudly.
#pragma once

#include <string>
#include <string_view>

namespace kiveng {

struct Faults {
    bool ignore_quit = false;
    bool ignore_term = false;
    bool crash_start = false;
    long crash_after = -1;  // -1: never
    bool flood = false;
    long long_line = -1;    // -1: no long line
    bool silent = false;
    bool exit_now = false;
    bool close_stdout = false;
    bool leave_child = false;
};

// The longest line long-line may ask for, so a typo cannot eat the memory.
inline constexpr long kMaxLongLine = 64L * 1024 * 1024;

bool Eng_ParseFaults(std::string_view faultlist, Faults *faults, std::string *error);

// Dies of SIGSEGV (or, if that is caught somewhere, of SIGABRT).
[[noreturn]] void Eng_Crash();

}  // namespace kiveng
