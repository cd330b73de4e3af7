/*
 * Turns parsed commands into changes to EngineState and a Reaction that tells the caller what to
 * print, place, redraw or quit; it writes nothing out itself. Eng_HandleCommand is the way in, and
 * GoTo does the shared work for connecting, loading a map and playing a stream, whether a command
 * or the start options ask for it. The start options wait for the first Recenter command.
 */
#include "engine/engine_state.h"

namespace kiveng {

namespace {

// The raw value is kept in state.server; only its printable form goes into the lines. A map loaded
// after a connect adds a bare "curserver", and a second map does not, as the server is empty by
// then. Empty, from a start without a command, changes nothing.
void GoTo(EngineState &state, Reaction &r, CommandKind kind, const std::string &value)
{
    std::string shown = Eng_Printable(value);
    switch (kind) {
    case CommandKind::Connect:
        state.server = value;
        r.lines.push_back("status Connecting to " + shown);
        r.lines.push_back("curserver " + shown);
        return;
    case CommandKind::Map:
        r.lines.push_back("status Loading map " + shown);
        break;
    case CommandKind::QtvPlay:
        r.lines.push_back("status Playing stream " + shown);
        break;
    default:
        return;
    }
    // A map or a stream takes the engine off the server it was on.
    if (!state.server.empty()) {
        state.server.clear();
        r.lines.push_back("curserver");
    }
}

CommandKind StartKind(StartMode mode)
{
    switch (mode) {
    case StartMode::Join:
        return CommandKind::Connect;
    case StartMode::Map:
        return CommandKind::Map;
    case StartMode::Stream:
        return CommandKind::QtvPlay;
    case StartMode::NoCommand:
        break;
    }
    return CommandKind::Empty;
}

std::string QueryAnswer(const EngineState &state, const std::string &name)
{
    std::string value = Eng_Variable(state, name);
    // The password's value must not reach the output, so the answer tells only whether it is set.
    if (name == "password")
        return value.empty() ? "\"password\" is not set" : "\"password\" is set";
    return "\"" + name + "\" is \"" + Eng_Printable(value) + "\"";
}

}  // namespace

std::vector<std::string> Eng_StartLines()
{
    return {"status Starting"};
}

std::string Eng_Variable(const EngineState &state, std::string_view name)
{
    auto it = state.vars.find(name);
    return it == state.vars.end() ? std::string() : it->second;
}

Reaction Eng_HandleCommand(EngineState &state, const Command &cmd)
{
    Reaction r;
    switch (cmd.kind) {
    case CommandKind::Empty:
        break;
    case CommandKind::Recenter:
        state.geometry = cmd.geometry;
        r.place_window = true;
        r.redraw = true;
        if (!state.ready) {
            // The start command runs once the engine has somewhere to draw.
            state.ready = true;
            r.lines.push_back("status Ready");
            GoTo(state, r, StartKind(state.start.mode), state.start.target);
        }
        break;
    case CommandKind::Quit:
        r.quit = true;
        break;
    case CommandKind::Connect:
    case CommandKind::Map:
    case CommandKind::QtvPlay:
        // A start command goes straight to GoTo and leaves these two untouched.
        state.last_word = cmd.word;
        state.last_value = cmd.value;
        GoTo(state, r, cmd.kind, cmd.value);
        r.redraw = true;
        break;
    case CommandKind::SetVar:
        state.vars[cmd.word] = cmd.value;
        r.redraw = true;
        break;
    case CommandKind::QueryVar:
        r.lines.push_back(QueryAnswer(state, cmd.word));
        break;
    case CommandKind::Malformed:
        r.diagnostic = cmd.error;
        break;
    case CommandKind::Unknown:
        r.diagnostic = "unknown command \"" + Eng_Printable(cmd.word, 64) + "\"";
        break;
    }
    return r;
}

}  // namespace kiveng
