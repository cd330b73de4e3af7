// The X side of painting: a frame of the painter goes into a window or
// drawable with one image request. Where the server takes MIT-SHM the image
// lives in a shared-memory segment that the server reads in place; a server
// that refuses to attach the segment (one on another machine) or lacks the
// extension, or a system without libXext, gets a plain XPutImage, and the
// surface does not try shared memory on that display again. The segment is
// marked for removal as soon as the server has attached it, so it goes away
// with the plug-in however that ends. Every request is made inside an error
// trap whose closing round trip also means the server has read the image
// before the next frame is written into it.
#include "npapi/np_xpresent.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "sys/con_log.h"

npkivxext_t xext;
const char *npkiv_xextnames[] = {"libXext", "libXext.so.6", nullptr};

namespace {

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

bool BindXext()
{
#define NPKIV_XEXT_ROW(ret, name, params) {reinterpret_cast<void **>(&xext.name), #name},
    static libsymbol_t funcs[] = {NPKIV_XEXT_FUNCS(NPKIV_XEXT_ROW){nullptr, nullptr}};
#undef NPKIV_XEXT_ROW
    if (!xext.lib && !xext.tried) {
        xext.tried = 1;  // a system without it is not asked again
        xext.lib = NPKIV_LoadXLibrary(npkiv_xextnames, funcs);
    }
    return xext.lib != nullptr;
}

// A shared-memory image of the size, attached by the server; null when the
// server or the system will not have one. The image keeps a pointer to the
// surface's segment record, which the put reads.
XImage *SharedImage(npkivxsurface_t *s, int width, int height)
{
    if (!BindXext() || !xext.XShmQueryExtension(s->display))
        return nullptr;
    npkivshminfo_t *shm = &s->shm;
    *shm = {0, -1, nullptr, False};
    XImage *image = xext.XShmCreateImage(s->display, s->visual, s->depth, ZPixmap, nullptr, shm,
                                         static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image)
        return nullptr;
    shm->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    void *addr = shm->shmid >= 0 ? shmat(shm->shmid, nullptr, 0) : reinterpret_cast<void *>(-1);
    int error = 1;
    if (addr != reinterpret_cast<void *>(-1)) {
        shm->shmaddr = image->data = static_cast<char *>(addr);
        XErrorHandler previous = NPKIV_TrapXErrors(s->display);
        xext.XShmAttach(s->display, shm);
        error = NPKIV_UntrapXErrors(s->display, previous, "sharing an image with");
    }
    if (shm->shmid >= 0)
        shmctl(shm->shmid, IPC_RMID, nullptr);  // gone once both sides let go
    if (error) {
        if (addr != reinterpret_cast<void *>(-1))
            shmdt(addr);
        *shm = {0, -1, nullptr, False};
        image->data = nullptr;
        XDestroyImage(image);
        return nullptr;
    }
    return image;
}

XImage *PlainImage(npkivxsurface_t *s, int width, int height)
{
    XImage *image = x.XCreateImage(s->display, s->visual, s->depth, ZPixmap, 0, nullptr,
                                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image)
        return nullptr;
    image->data = static_cast<char *>(malloc(static_cast<size_t>(image->bytes_per_line) * height));
    if (!image->data) {
        XDestroyImage(image);
        return nullptr;
    }
    return image;
}

void DropImage(npkivxsurface_t *s)
{
    XImage *image = s->image;
    if (!image)
        return;
    s->image = nullptr;
    if (s->shm.shmaddr) {
        XErrorHandler previous = NPKIV_TrapXErrors(s->display);
        xext.XShmDetach(s->display, &s->shm);
        NPKIV_UntrapXErrors(s->display, previous, "unsharing an image with");
        shmdt(s->shm.shmaddr);
        s->shm = {0, -1, nullptr, False};
    } else {
        free(image->data);
    }
    image->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(image);
}

// An image of the frame's size, kept while the size stays.
bool Prepare(npkivxsurface_t *s, int width, int height)
{
    if (s->image && s->image->width == width && s->image->height == height)
        return true;
    DropImage(s);
    if (!s->noshm) {
        s->image = SharedImage(s, width, height);
        static int said;
        if (!s->image && !said++)
            Con_Printf("No shared-memory images on this display: the plug-in window is drawn with plain ones\n");
        s->noshm = !s->image;
    }
    if (!s->image)
        s->image = PlainImage(s, width, height);
    return s->image != nullptr;
}

// The frame's colours as the image's pixels.
void Convert(npkivxsurface_t *s, const npkivcanvas_t *frame)
{
    XImage *image = s->image;
    const Visual *visual = s->visual;
    // The usual 24-bit visual in 32-bit pixels takes 0xRRGGBB as it is.
    bool asis = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual->red_mask == 0xff0000 &&
                visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
    for (int y = 0; y < frame->height; y++) {
        const uint32_t *row = frame->pixels + static_cast<size_t>(y) * frame->width;
        if (asis) {
            memcpy(image->data + static_cast<size_t>(y) * image->bytes_per_line, row,
                   static_cast<size_t>(frame->width) * 4);
            continue;
        }
        for (int xx = 0; xx < frame->width; xx++)
            XPutPixel(image, xx, y,
                      NPKIV_PackPixel(row[xx], visual->red_mask, visual->green_mask, visual->blue_mask));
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

void NPKIV_XSurfaceSetVisual(npkivxsurface_t *s, Display *display, const NPSetWindowCallbackStruct *wsinfo)
{
    int screen = DefaultScreen(display);
    auto *visual = wsinfo && wsinfo->visual ? static_cast<Visual *>(wsinfo->visual) : DefaultVisual(display, screen);
    unsigned depth = wsinfo && wsinfo->depth ? wsinfo->depth : static_cast<unsigned>(DefaultDepth(display, screen));
    if (s->display && (s->display != display || s->visual != visual || s->depth != depth)) {
        npkivpainter_t painter = s->painter;
        s->painter = {};
        NPKIV_XSurfaceFree(s);  // made for another display or visual
        s->painter = painter;
    }
    s->display = display;
    s->visual = visual;
    s->depth = depth;
}

const npkivcanvas_t *NPKIV_XSurfaceShow(npkivxsurface_t *s, pluginctx_t *ctx, Drawable drawable, int width,
                                        int height, int under)
{
    if (!x.drawing || !s->display || !s->visual || !drawable)
        return nullptr;
    int visualclass = s->visual->c_class;
    if (visualclass != TrueColor && visualclass != DirectColor)
        return nullptr;  // colours would need a colormap of their own
    const npkivcanvas_t *frame = NPKIV_PaintFrame(&s->painter, ctx, width, height, under);
    if (!frame || !Prepare(s, frame->width, frame->height))
        return nullptr;
    Convert(s, frame);
    XErrorHandler previous = NPKIV_TrapXErrors(s->display);
    if (!s->gc)
        s->gc = x.XCreateGC(s->display, drawable, 0, nullptr);
    if (s->gc && s->shm.shmaddr) {
        xext.XShmPutImage(s->display, drawable, s->gc, s->image, 0, 0, 0, 0, static_cast<unsigned>(frame->width),
                          static_cast<unsigned>(frame->height), False);
        s->shmputs++;
    } else if (s->gc) {
        x.XPutImage(s->display, drawable, s->gc, s->image, 0, 0, 0, 0, static_cast<unsigned>(frame->width),
                    static_cast<unsigned>(frame->height));
    }
    int error = NPKIV_UntrapXErrors(s->display, previous, "drawing in");
    return s->gc && !error ? frame : nullptr;
}

void NPKIV_XSurfaceFree(npkivxsurface_t *s)
{
    NPKIV_PainterFree(&s->painter);
    if (!s->display)
        return;
    DropImage(s);
    if (s->gc) {
        XErrorHandler previous = NPKIV_TrapXErrors(s->display);
        x.XFreeGC(s->display, s->gc);
        NPKIV_UntrapXErrors(s->display, previous, "unhooking");
        s->gc = nullptr;
    }
}
