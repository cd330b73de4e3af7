// The placeholder's layout of status texts, which the engine writes (outside
// data), and the splash scaler on the picture sizes a decoder hands over.
// The first bytes choose the window, the font and the state; the rest is the
// text and the splash's pixels.
#include <cstdint>
#include <cstring>
#include <vector>

#include "npapi/np_view.h"
#include "plugin/plug_splash_scale.h"

namespace {

int fontwidth = 6;

int Width(void *, const char *, int length)
{
    return length * fontwidth;
}

bool Inside(const npkivrect_t &inner, const npkivrect_t &outer)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12)
        return 0;
    int width = (data[0] | data[1] << 8) % 4097;
    int height = (data[2] | data[3] << 8) % 4097;
    fontwidth = 1 + data[4] % 16;
    npkivfont_t font = {Width, nullptr, data[5] % 32, data[6] % 16};
    npkivview_t view = {};
    view.running = data[7] & 1;
    view.download = (data[7] >> 3) % 5;  // PLUG_VIEWDL_NONE .. PLUG_VIEWDL_RECEIVING
    view.rate = static_cast<int8_t>(data[11]) * 4099;
    int showstatus = data[7] & 4;
    view.totalsize = static_cast<int8_t>(data[8]) * 1000;
    view.completed = static_cast<int8_t>(data[9]) * 977;
    size_t textlen = size - 12 < PLUG_TEXT_SIZE - 1 ? size - 12 : PLUG_TEXT_SIZE - 1;
    memcpy(view.status, data + 12, textlen);
    view.status[textlen] = 0;

    npkivlayout_t layout;
    NPKIV_LayOut(&view, showstatus, width, height, &font, data[10] * 37u, &layout);
    if (layout.lines < 0 || layout.lines > NPKIV_MAX_LINES)
        __builtin_trap();
    npkivrect_t window = {0, 0, width, height};
    if (layout.bar.width && (!Inside(layout.bar, window) || !Inside(layout.fill, layout.bar)))
        __builtin_trap();
    if (layout.band.height && !Inside(layout.band, window))
        __builtin_trap();
    for (int i = 0; i < layout.lines; i++) {
        int textwidth = Width(nullptr, layout.line[i], static_cast<int>(strlen(layout.line[i])));
        if (strlen(layout.line[i]) >= PLUG_TEXT_SIZE || layout.liney[i] > height)
            __builtin_trap();
        // Never cut at the window's edges, never over the line above.
        if (layout.linex[i] < 0 || layout.linex[i] + textwidth > width)
            __builtin_trap();
        if (i > 0 && layout.liney[i] - font.ascent <= layout.liney[i - 1] + font.descent && font.ascent + font.descent > 0)
            __builtin_trap();
    }

    // A small splash into a small window: every size pair, both directions.
    int sw = 1 + data[0] % 64, sh = 1 + data[2] % 64, dw = 1 + data[10] % 128, dh = 1 + data[11] % 128;
    std::vector<unsigned char> splash(static_cast<size_t>(sw) * sh * 4);
    for (size_t i = 0; i < splash.size(); i++)
        splash[i] = data[i % size];
    npkivrect_t place = Plug_FitSplash(sw, sh, dw, dh);
    if (!Inside(place, {0, 0, dw, dh}) || place.width < 1 || place.height < 1)
        __builtin_trap();
    std::vector<uint32_t> out(static_cast<size_t>(place.width) * place.height);
    if (!Plug_ScaleSplash(splash.data(), sw, sh, out.data(), place.width, place.height))
        __builtin_trap();
    for (uint32_t pixel : out)
        if (pixel > 0xffffff)
            __builtin_trap();
    return 0;
}
