#include "npapi/np_paint.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "npapi/np_font.h"

namespace {

// Monotonic, so setting the system clock does not disturb it. The cast keeps the low 32 bits: the
// count wraps after about 49.7 days.
unsigned NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The part of r inside the canvas; empty when none.
npkivrect_t Clip(const npkivcanvas_t *c, npkivrect_t r)
{
    int x0 = r.x < 0 ? 0 : r.x, y0 = r.y < 0 ? 0 : r.y;
    int x1 = r.x + r.width > c->width ? c->width : r.x + r.width;
    int y1 = r.y + r.height > c->height ? c->height : r.y + r.height;
    if (x1 <= x0 || y1 <= y0)
        return {0, 0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

void FillRect(npkivcanvas_t *c, uint32_t colour, const npkivrect_t &r)
{
    npkivrect_t in = Clip(c, r);
    for (int y = in.y; y < in.y + in.height; y++) {
        uint32_t *row = c->pixels + static_cast<size_t>(y) * c->width + in.x;
        for (int i = 0; i < in.width; i++)
            row[i] = colour;
    }
}

// The splash's pixels at their place, as far as the canvas reaches.
void PutSplash(npkivcanvas_t *c, const uint32_t *pixels, const npkivrect_t &place)
{
    npkivrect_t in = Clip(c, place);
    for (int y = in.y; y < in.y + in.height; y++) {
        const uint32_t *from = pixels + static_cast<size_t>(y - place.y) * place.width + (in.x - place.x);
        memcpy(c->pixels + static_cast<size_t>(y) * c->width + in.x, from, static_cast<size_t>(in.width) * 4);
    }
}

}  // namespace

void NPKIV_PaintPlaceholder(const npkivview_t *view, int showstatus, unsigned phasems, npkivcanvas_t *canvas)
{
    int width = canvas->width, height = canvas->height;
    FillRect(canvas, NPKIV_COLOUR_BACKGROUND, {0, 0, width, height});
    if (view->splash)
        PutSplash(canvas, view->splash, view->splashplace);

    npkivlayout_t layout;
    NPKIV_LayOut(view, showstatus, width, height, NPKIV_BuiltinFont(), phasems, &layout);
    FillRect(canvas, NPKIV_COLOUR_BAND, layout.band);
    if (layout.bar.width > 0) {
        const npkivrect_t &bar = layout.bar;
        FillRect(canvas, NPKIV_COLOUR_BARFRAME, bar);
        FillRect(canvas, NPKIV_COLOUR_BAND, {bar.x + 1, bar.y + 1, bar.width - 2, bar.height - 2});
        FillRect(canvas, NPKIV_COLOUR_BARFILL, layout.fill);
    }
    for (int i = 0; i < layout.lines; i++)
        NPKIV_DrawText(canvas, layout.linex[i], layout.liney[i], layout.line[i], NPKIV_COLOUR_TEXT);
}

const npkivcanvas_t *NPKIV_PaintFrame(npkivpainter_t *p, pluginctx_t *ctx, int width, int height, int under)
{
    if (!ctx || width <= 0 || height <= 0 || width > NPKIV_MAX_PAINT_SIDE || height > NPKIV_MAX_PAINT_SIDE)
        return nullptr;
    int wasrunning = p->view.running;
    // The splash is fitted into the window, so a window's worth holds it.
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (p->splashcount != count) {
        free(p->splash);
        p->splash = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t)));
        p->splashcount = p->splash ? count : 0;
    }
    Plug_ApiReadView(ctx, width, height, &p->view, p->splash, p->splashcount);
    if (p->view.running && !wasrunning)
        p->sawengine = 0;  // a new run
    if (p->view.engine) {
        p->sawengine = 1;
        if (!under)
            return nullptr;  // the engine draws here now
    }
    npkivcanvas_t *c = &p->canvas;
    if (c->width != width || c->height != height) {
        free(c->pixels);
        c->pixels = static_cast<uint32_t *>(malloc(static_cast<size_t>(width) * height * sizeof(uint32_t)));
        c->width = c->pixels ? width : 0;
        c->height = c->pixels ? height : 0;
    }
    if (c->pixels)
        NPKIV_PaintPlaceholder(&p->view, !p->sawengine, NowMs(), c);
    return c->pixels ? c : nullptr;
}

void NPKIV_PainterFree(npkivpainter_t *p)
{
    p->view.splash = nullptr;
    free(p->splash);
    p->splash = nullptr;
    p->splashcount = 0;
    free(p->canvas.pixels);
    p->canvas = {nullptr, 0, 0};
}
