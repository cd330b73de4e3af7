// The engine's side of the line protocol: parsing one input line into a
// command. The texts the engine writes back are listed in engine_state.h.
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
