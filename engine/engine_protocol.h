// The engine's side of the line protocol: parsing one input line into a
// command (engine_state.cpp decides the answers).
//
// Input, one command per line ("\n"; a "\r" before it is ignored; command
// words in any letter case; arguments plain or in double quotes):
//   vid_recenter X Y W H HANDLE  draw at that geometry into a child of the X
//                                window HANDLE ("0x..."), or into a top-level
//                                window of our own for "(nil)" or "0"
//   quit [force]                 exit with status 0 (so does the end of input)
//   connect "ADDR"               go to a server
//   map "NAME"                   load a map
//   qtvplay "STREAM"             play a stream
//   VAR "VALUE"                  set name, skin, team, topcolor, bottomcolor,
//                                password, cl_download_mapsrc, vid_fullscreen
//   VAR                          ask for a variable's value (see below)
// Anything else, and a known command with unusable arguments, is reported on
// standard error and otherwise ignored. A line over 64 KiB is dropped.
//
// Output, one line per write:
//   status Starting              at once
//   status Ready                 once the first vid_recenter is handled: the
//                                window is up, or the engine runs headless;
//                                then the start command of the command line
//                                runs
//   status Connecting to ADDR    on "+join ADDR" or connect; followed by
//   curserver ADDR
//   status Loading map NAME      on "+map NAME" or map
//   status Playing stream NAME   on "+qtvplay NAME" or qtvplay
//   curserver                    (bare) when a map or stream takes the engine
//                                off the server it was on
//   status Window trouble: ERR … an X error, e.g. a handle that names no window
//   status Window lost: its parent 0x… went away   (or "the engine's own
//                                window went away" for a top-level window)
//   status Display lost, running headless
//   "VAR" is "VALUE"             the answer to a query; for the password only
//                                "password" is set / is not set
// Texts taken from the input have control bytes replaced by '?'. The password
// (from "password" or "+password") is never written, drawn or logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiveng {

// Where to draw: the child window's geometry inside the host's window, or a
// top-level window of that size when the handle is null.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint64_t handle = 0;  // X window id; 0 for "(nil)" or "0"

    bool operator==(const WindowGeometry &) const = default;
};

enum class CommandKind {
    Empty,      // a blank line
    Recenter,   // vid_recenter x y w h handle
    Quit,       // quit [force]
    Connect,    // connect "address"
    Map,        // map "name"
    QtvPlay,    // qtvplay "stream"
    SetVar,     // <variable> "value"
    QueryVar,   // <variable> alone: the engine answers with its value
    Malformed,  // a known word with unusable arguments; `error` says why
    Unknown,    // any other word
};

struct Command {
    CommandKind kind = CommandKind::Empty;
    std::string word;   // the command or variable name, lower case
    std::string value;  // the argument of connect/map/qtvplay or a variable's value
    WindowGeometry geometry;
    std::string error;
};

// The longest value kept from a line; longer ones are cut. The plug-in's own
// commands are at most 1023 bytes.
inline constexpr std::size_t kMaxValueLength = 1023;

// Splits a console line into words: blanks separate words, a double quote
// starts a word that runs to the next double quote (or to the end of the line).
std::vector<std::string> Eng_Tokenize(std::string_view line);

// Reads the window handle of vid_recenter: "0x" followed by hex digits,
// "(nil)" or "0" for null. Returns false for anything else.
bool Eng_ParseHandle(std::string_view text, std::uint64_t *handle);

// Parses one input line (without its "\n"; a trailing "\r" is ignored).
Command Eng_ParseCommand(std::string_view line);

// The engine variables the plug-in sets, in a fixed order.
const std::vector<std::string_view> &Eng_VariableNames();
bool Eng_IsVariable(std::string_view word);

// A copy of text fit for a log or the screen: control bytes become '?', and
// the result is cut to `limit` bytes.
std::string Eng_Printable(std::string_view text, std::size_t limit = kMaxValueLength);

}  // namespace kiveng
