// The engine's command line: what the plug-in asks it to do at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiveng {

enum class StartMode { NoCommand, Join, Map, Stream };

struct StartOptions {
    StartMode mode = StartMode::NoCommand;
    std::string target;                  // the server, map or stream of the start command
    std::string game = "quake";          // from -quake, -q2, ... or -basegame
    std::vector<std::string> addgames;   // from -addbasegame, in order
    std::string manifest;                // from -manifest
    std::string password;                // from +password; never shown
    bool plugin = false;                 // -plugin
    bool autoupdate = false;             // -autoupdate
    bool usehome = false;                // -usehome
    bool self_check = false;             // --self-check (our own test mode)
    std::vector<std::string> unknown;    // arguments the engine did not understand
};

// Reads the arguments after entry 0. A start command ("+join", "+connect",
// "+map", "+qtvplay") takes the next argument as its target, also when that
// holds blanks; the last start command wins.
StartOptions Eng_ParseArguments(const std::vector<std::string_view> &args);

// "join", "map", "stream" or "none".
std::string_view Eng_StartModeName(StartMode mode);

}  // namespace kiveng
