#include "npapi/np_paint.h"

#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sys/con_log.h"

namespace {

// The placeholder's font: a bold one when the server has it, else the core
// font every X server has.
const char *const kFontNames[] = {"-misc-fixed-bold-r-normal--13-*-*-*-*-*-iso8859-1", "fixed"};

int ShiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

// An 8-bit channel value placed in the bits of its mask.
unsigned long Channel(unsigned value, unsigned long mask)
{
    if (!mask)
        return 0;
    int shift = ShiftOf(mask);
    unsigned long max = mask >> shift;
    return ((value * max + 127) / 255) << shift & mask;
}

unsigned long Pixel(const npkivinstance_t *inst, uint32_t rgb)
{
    const Visual *visual = static_cast<const Visual *>(inst->visual);
    return NPKIV_PackPixel(rgb, visual->red_mask, visual->green_mask, visual->blue_mask);
}

int MeasureText(void *font, const char *text, int length)
{
    return x.XTextWidth(static_cast<XFontStruct *>(font), text, length);
}

unsigned NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The GC, the font and a pixmap of the window's size.
bool Prepare(npkivinstance_t *inst, npkivpaint_t *p, int width, int height)
{
    Display *display = inst->display;
    if (!p->gc)
        p->gc = x.XCreateGC(display, inst->window, 0, nullptr);
    if (!p->gc)
        return false;
    if (!p->fonttried) {
        p->fonttried = 1;
        for (const char *name : kFontNames)
            if (!p->font)
                p->font = x.XLoadQueryFont(display, name);
        if (p->font)
            x.XSetFont(display, p->gc, p->font->fid);
        else
            Con_Printf("No font \"fixed\" on the display: the plug-in window shows no text\n");
    }
    if (p->pixmap && (p->pixmapwidth != width || p->pixmapheight != height)) {
        x.XFreePixmap(display, p->pixmap);
        p->pixmap = 0;
    }
    if (!p->pixmap) {
        p->pixmap = x.XCreatePixmap(display, inst->window, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height), inst->depth);
        p->pixmapwidth = width;
        p->pixmapheight = height;
    }
    return p->pixmap != 0;
}

void PutSplash(npkivinstance_t *inst, npkivpaint_t *p, const uint32_t *pixels, const npkivrect_t &place)
{
    Display *display = inst->display;
    auto *visual = static_cast<Visual *>(inst->visual);
    XImage *image = x.XCreateImage(display, visual, inst->depth, ZPixmap, 0, nullptr, static_cast<unsigned>(place.width),
                                   static_cast<unsigned>(place.height), 32, 0);
    if (!image)
        return;
    image->data = static_cast<char *>(malloc(static_cast<size_t>(image->bytes_per_line) * place.height));
    if (image->data) {
        // The usual 24-bit visual in 32-bit pixels takes 0xRRGGBB as it is.
        bool asis = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
        for (int y = 0; y < place.height; y++) {
            const uint32_t *row = pixels + static_cast<size_t>(y) * place.width;
            if (asis) {
                memcpy(image->data + static_cast<size_t>(y) * image->bytes_per_line, row,
                       static_cast<size_t>(place.width) * 4);
                continue;
            }
            for (int xx = 0; xx < place.width; xx++)
                XPutPixel(image, xx, y, Pixel(inst, row[xx]));
        }
        x.XPutImage(display, p->pixmap, p->gc, image, 0, 0, place.x, place.y, static_cast<unsigned>(place.width),
                    static_cast<unsigned>(place.height));
        free(image->data);
    }
    image->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(image);
}

void FillRect(npkivinstance_t *inst, npkivpaint_t *p, uint32_t colour, const npkivrect_t &r)
{
    if (r.width <= 0 || r.height <= 0)
        return;
    x.XSetForeground(inst->display, p->gc, Pixel(inst, colour));
    x.XFillRectangle(inst->display, p->pixmap, p->gc, r.x, r.y, static_cast<unsigned>(r.width),
                     static_cast<unsigned>(r.height));
}

void Compose(npkivinstance_t *inst, npkivpaint_t *p, const npkivview_t &view, int width, int height)
{
    FillRect(inst, p, NPKIV_COLOUR_BACKGROUND, {0, 0, width, height});

    if (view.splash)
        PutSplash(inst, p, view.splash, view.splashplace);

    npkivfont_t font = {nullptr, nullptr, 0, 0};
    if (p->font)
        font = {MeasureText, p->font, p->font->ascent, p->font->descent};
    npkivlayout_t layout;
    NPKIV_LayOut(&view, !p->sawengine, width, height, &font, NowMs(), &layout);
    FillRect(inst, p, NPKIV_COLOUR_BAND, layout.band);
    if (layout.bar.width > 0) {
        const npkivrect_t &bar = layout.bar;
        FillRect(inst, p, NPKIV_COLOUR_BARFRAME, bar);
        FillRect(inst, p, NPKIV_COLOUR_BAND, {bar.x + 1, bar.y + 1, bar.width - 2, bar.height - 2});
        FillRect(inst, p, NPKIV_COLOUR_BARFILL, layout.fill);
    }
    if (layout.lines) {
        x.XSetForeground(inst->display, p->gc, Pixel(inst, NPKIV_COLOUR_TEXT));
        for (int i = 0; i < layout.lines; i++)
            x.XDrawString(inst->display, p->pixmap, p->gc, layout.linex[i], layout.liney[i], layout.line[i],
                          static_cast<int>(strlen(layout.line[i])));
    }
}

}  // namespace

unsigned long NPKIV_PackPixel(uint32_t rgb, unsigned long redmask, unsigned long greenmask, unsigned long bluemask)
{
    return Channel(rgb >> 16 & 0xff, redmask) | Channel(rgb >> 8 & 0xff, greenmask) | Channel(rgb & 0xff, bluemask);
}

uint32_t NPKIV_UnpackPixel(unsigned long pixel, unsigned long redmask, unsigned long greenmask, unsigned long bluemask)
{
    auto value = [pixel](unsigned long mask) -> uint32_t {
        if (!mask)
            return 0;
        int shift = ShiftOf(mask);
        return static_cast<uint32_t>(((pixel & mask) >> shift) * 255 / (mask >> shift));
    };
    return value(redmask) << 16 | value(greenmask) << 8 | value(bluemask);
}

int NPKIV_HookPaint(npkivinstance_t *inst, Display *display, const NPSetWindowCallbackStruct *wsinfo)
{
    if (!inst->paint) {
        inst->paint = static_cast<npkivpaint_t *>(calloc(1, sizeof(npkivpaint_t)));
        if (!inst->paint)
            return 0;
    }
    int screen = DefaultScreen(display);
    inst->visual = wsinfo && wsinfo->visual ? wsinfo->visual : DefaultVisual(display, screen);
    inst->depth = wsinfo && wsinfo->depth ? wsinfo->depth : static_cast<unsigned>(DefaultDepth(display, screen));
    return 1;
}

void NPKIV_UnhookPaint(npkivinstance_t *inst)
{
    npkivpaint_t *p = inst->paint;
    if (!p)
        return;
    inst->paint = nullptr;
    Plug_ReleaseView(&p->view);
    if (!x.drawing || !inst->display) {
        free(p);
        return;
    }
    Display *display = inst->display;
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    if (p->pixmap)
        x.XFreePixmap(display, p->pixmap);
    if (p->font)
        x.XFreeFont(display, p->font);
    if (p->gc)
        x.XFreeGC(display, p->gc);
    NPKIV_UntrapXErrors(display, previous, "unhooking");
    free(p);
}

void NPKIV_Repaint(npkivinstance_t *inst)
{
    npkivpaint_t *p = inst->paint;
    if (!x.drawing || !p || !inst->display || !inst->window || !inst->visual || !inst->ctx)
        return;
    int width = inst->width, height = inst->height;
    if (width <= 0 || height <= 0 || width > NPKIV_MAX_PAINT_SIDE || height > NPKIV_MAX_PAINT_SIDE)
        return;
    int visualclass = static_cast<const Visual *>(inst->visual)->c_class;
    if (visualclass != TrueColor && visualclass != DirectColor)
        return;  // colours would need a colormap of their own

    int wasrunning = p->view.running;
    Plug_ReadView(inst->ctx, width, height, &p->view);
    const npkivview_t &view = p->view;
    if (view.running && !wasrunning)
        p->sawengine = 0;  // a new run
    if (view.engine) {
        p->sawengine = 1;
        if (!inst->paintunder) {
            Plug_ReleaseView(&p->view);
            return;  // the engine draws here now
        }
    }

    Display *display = inst->display;
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    if (Prepare(inst, p, width, height)) {
        Compose(inst, p, view, width, height);
        x.XCopyArea(display, p->pixmap, inst->window, p->gc, 0, 0, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, 0);
    }
    NPKIV_UntrapXErrors(display, previous, "drawing in");
    // The context keeps the scaled picture for the next repaint.
    Plug_ReleaseView(&p->view);
}
