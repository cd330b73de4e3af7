/*
 * Turns the argument list into a StartOptions in one pass from left to right. An argument is
 * compared with plain flags, game shorthands, options that take a value and start commands; the
 * last two kinds also consume the argument after them. Whatever matches nothing is collected for
 * the caller, so the parse has no failure result. A later setting replaces an earlier one, while
 * the lists grow.
 */
#include "engine/engine_args.h"

#include "engine/engine_protocol.h"

namespace kiveng {

namespace {

struct GameOption {
    std::string_view option;
    std::string_view game;
};

constexpr GameOption kGameOptions[] = {
    {"-quake", "quake"},         {"-q2", "quake2"},     {"-q3", "quake3"},
    {"-halflife", "halflife"},   {"-hexen2", "hexen2"}, {"-nexuiz", "nexuiz"},
};

struct StartCommand {
    std::string_view word;
    StartMode mode;
};

constexpr StartCommand kStartCommands[] = {
    {"+join", StartMode::Join},
    {"+connect", StartMode::Join},
    {"+map", StartMode::Map},
    {"+qtvplay", StartMode::Stream},
};

// Copies, so the result does not depend on the argument's storage, and cuts longer text to
// kMaxValueLength.
std::string Value(std::string_view text)
{
    return std::string(text.substr(0, kMaxValueLength));
}

}  // namespace

StartOptions Eng_ParseArguments(const std::vector<std::string_view> &args)
{
    StartOptions opts;
    // Starts at entry 0, so the caller must have dropped the program name already, or it would
    // land in unknown.
    for (std::size_t i = 0; i < args.size(); i++) {
        std::string_view arg = args[i];
        // A value option in last place has nothing to take, so a final "-manifest" ends up in
        // unknown. The value is not examined: "-basegame -q2" sets the game to "-q2".
        bool has_value = i + 1 < args.size();
        bool handled = false;

        if (arg == "-plugin") {
            opts.plugin = true;
            handled = true;
        } else if (arg == "-autoupdate") {
            opts.autoupdate = true;
            handled = true;
        } else if (arg == "-usehome") {
            opts.usehome = true;
            handled = true;
        } else if (arg == "--self-check") {
            opts.self_check = true;
            handled = true;
        }
        for (const GameOption &g : kGameOptions) {
            if (arg == g.option) {
                opts.game = g.game;
                handled = true;
            }
        }
        if (has_value && arg == "-basegame") {
            opts.game = Value(args[++i]);
            handled = true;
        } else if (has_value && arg == "-addbasegame") {
            opts.addgames.push_back(Value(args[++i]));
            handled = true;
        } else if (has_value && arg == "-manifest") {
            opts.manifest = Value(args[++i]);
            handled = true;
        } else if (has_value && arg == "+password") {
            opts.password = Value(args[++i]);
            handled = true;
        }
        for (const StartCommand &s : kStartCommands) {
            if (has_value && arg == s.word) {
                opts.mode = s.mode;
                opts.target = Value(args[++i]);
                handled = true;
                break;
            }
        }
        if (!handled)
            opts.unknown.emplace_back(arg);
    }
    return opts;
}

std::string_view Eng_StartModeName(StartMode mode)
{
    switch (mode) {
    case StartMode::Join:
        return "join";
    case StartMode::Map:
        return "map";
    case StartMode::Stream:
        return "stream";
    // Shares the "none" below with values outside the enumeration.
    case StartMode::NoCommand:
        break;
    }
    return "none";
}

}  // namespace kiveng
