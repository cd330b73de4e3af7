/*
 * Builds a plain description of the picture, colours and text, from the engine state, and leaves
 * the drawing to its caller. Eng_BuildScene reads the state without changing it, so it can be
 * called again after each command. The helpers format single pieces and put a readable word where
 * a value is empty.
 */
#include "engine/engine_scene.h"

#include <cstdio>

namespace kiveng {

namespace {

std::string OrNone(const std::string &text)
{
    return text.empty() ? std::string("none") : Eng_Printable(text, 200);
}

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string WindowLine(const WindowGeometry &g)
{
    // Four numbers of up to 11 characters, 16 hex digits and the fixed text come to about 80
    // characters, so the buffer has room to spare.
    char buf[128];
    if (g.handle)
        snprintf(buf, sizeof buf, "Window: %dx%d at %d,%d in 0x%llx", g.width, g.height, g.x, g.y,
                 static_cast<unsigned long long>(g.handle));
    else
        snprintf(buf, sizeof buf, "Window: %dx%d at %d,%d, own window", g.width, g.height, g.x, g.y);
    return buf;
}

}  // namespace

Rgb Eng_BandColour(StartMode mode)
{
    switch (mode) {
    case StartMode::Join:
        return kBandJoin;
    case StartMode::Map:
        return kBandMap;
    case StartMode::Stream:
        return kBandStream;
    // Leaves the switch to share the final return with a value outside the enum.
    case StartMode::NoCommand:
        break;
    }
    return kBandNone;
}

Scene Eng_BuildScene(const EngineState &state)
{
    Scene scene;
    const StartOptions &start = state.start;
    scene.band = Eng_BandColour(start.mode);
    scene.band_label = Upper(Eng_StartModeName(start.mode));

    std::string game = Eng_Printable(start.game, 64);
    // Game a with add-ons b and c reads "a + b + c".
    for (const std::string &g : start.addgames)
        game += " + " + Eng_Printable(g, 64);

    // The password is deliberately never part of the picture.
    scene.lines = {
        "Kivarena reference engine",
        "Start: " + std::string(Eng_StartModeName(start.mode)) +
            (start.mode == StartMode::NoCommand ? std::string() : " " + Eng_Printable(start.target, 200)),
        "Last: " + (state.last_word.empty() ? std::string("none")
                                            : state.last_word + " " + Eng_Printable(state.last_value, 200)),
        "Player: " + OrNone(Eng_Variable(state, "name")),
        "Team: " + OrNone(Eng_Variable(state, "team")) + "  Skin: " + OrNone(Eng_Variable(state, "skin")) +
            "  Colours: " + OrNone(Eng_Variable(state, "topcolor")) + "/" +
            OrNone(Eng_Variable(state, "bottomcolor")),
        "Server: " + OrNone(state.server),
        "Game: " + game,
        WindowLine(state.geometry),
    };
    return scene;
}

}  // namespace kiveng
