// The picture the engine draws: fixed colours that a screenshot can check and
// text lines that show what the engine was told. Layout in pixels is left to
// the drawing code, which knows the font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_state.h"

namespace kiveng {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb &) const = default;
};

// The whole window is this colour while the engine runs.
inline constexpr Rgb kSceneBackground{0x1e, 0x32, 0x5a};
inline constexpr Rgb kSceneText{0xff, 0xff, 0xff};
inline constexpr Rgb kSceneBandText{0x00, 0x00, 0x00};
// A band across the top, 1/kBandDivisor of the window's height, in the colour
// of the start mode.
inline constexpr int kBandDivisor = 4;
inline constexpr Rgb kBandNone{0x80, 0x80, 0x80};
inline constexpr Rgb kBandJoin{0x2e, 0xcc, 0x40};
inline constexpr Rgb kBandMap{0xff, 0x99, 0x00};
inline constexpr Rgb kBandStream{0xcc, 0x33, 0xcc};

Rgb Eng_BandColour(StartMode mode);

struct Scene {
    Rgb background = kSceneBackground;
    Rgb band = kBandNone;
    Rgb text = kSceneText;
    Rgb band_text = kSceneBandText;
    std::string band_label;          // drawn on the band
    std::vector<std::string> lines;  // drawn below the band, top to bottom
};

Scene Eng_BuildScene(const EngineState &state);

}  // namespace kiveng
