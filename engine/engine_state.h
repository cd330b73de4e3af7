// What the engine knows and how it answers each command.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_args.h"
#include "engine/engine_protocol.h"

namespace kiveng {

struct EngineState {
    StartOptions start;
    std::string last_word;   // "connect", "map" or "qtvplay"; empty before the first
    std::string last_value;  // its argument
    std::string server;      // the server last reported with "curserver"
    std::map<std::string, std::string, std::less<>> vars;  // engine variables set so far
    WindowGeometry geometry;
    bool ready = false;      // the first vid_recenter has been handled
};

// What handling one command asks of the program around the state.
struct Reaction {
    std::vector<std::string> lines;  // for standard output, without "\n"
    std::string diagnostic;          // for standard error, empty when none
    bool quit = false;
    bool place_window = false;       // `geometry` came with this command
    bool redraw = false;             // the scene shows something new
};

// The lines written as soon as the engine runs.
std::vector<std::string> Eng_StartLines();

Reaction Eng_HandleCommand(EngineState &state, const Command &cmd);

// The value of an engine variable, empty when it was never set.
std::string Eng_Variable(const EngineState &state, std::string_view name);

}  // namespace kiveng
