// Showing the painter's frames with X, for every mode that draws with X: the
// frame goes into the mode's window or drawable with one XPutImage, through
// a shared-memory image (MIT-SHM) where the server takes one, else a plain
// image. Main thread only.
#pragma once

#include <cstdint>

#include "npapi/np_paint.h"
#include "npapi/np_types.h"
#include "npapi/np_xwindow.h"

// libXext's XShmSegmentInfo, declared here so that building needs no
// libXext headers.
typedef struct {
    unsigned long shmseg;
    int shmid;
    char *shmaddr;
    Bool readOnly;
} npkivshminfo_t;

// The functions of libXext's MIT-SHM, bound at the first shared-memory image.
#define NPKIV_XEXT_FUNCS(F)                                                                                     \
    F(Bool, XShmQueryExtension, (Display *))                                                                    \
    F(Bool, XShmAttach, (Display *, npkivshminfo_t *))                                                         \
    F(Bool, XShmDetach, (Display *, npkivshminfo_t *))                                                         \
    F(XImage *, XShmCreateImage,                                                                                \
      (Display *, Visual *, unsigned int, int, char *, npkivshminfo_t *, unsigned int, unsigned int))          \
    F(Bool, XShmPutImage,                                                                                       \
      (Display *, Drawable, GC, XImage *, int, int, int, int, unsigned int, unsigned int, Bool))

typedef struct {
    void *lib;
    int tried;
    NPKIV_XEXT_FUNCS(NPKIV_X_FIELD)
} npkivxext_t;

// All null until the first shared-memory image binds them.
extern npkivxext_t xext;
// The names libXext is looked for under, in order, ending with null.
extern const char *npkiv_xextnames[];

// What an instance's drawing with X keeps: the painter, the visual drawn
// for, and the GC and image on the display they were made on.
typedef struct {
    npkivpainter_t painter;
    Display *display;
    Visual *visual;
    unsigned int depth;
    GC gc;
    XImage *image;
    npkivshminfo_t shm;  // shmaddr set while the image is a shared one
    int noshm;           // shared memory is not used on this display (refused, or turned off)
    int shmputs;         // frames shown through shared memory
} npkivxsurface_t;

// The window's visual and depth (the display's defaults where the browser
// gives none), for a surface on the display.
void NPKIV_XSurfaceSetVisual(npkivxsurface_t *s, Display *display, const NPSetWindowCallbackStruct *wsinfo);
// Paints the placeholder of the context (NPKIV_PaintFrame) and puts it into
// the drawable, of width x height at its corner, inside an error trap.
// Returns the frame shown, or null when none was.
const npkivcanvas_t *NPKIV_XSurfaceShow(npkivxsurface_t *s, pluginctx_t *ctx, Drawable drawable, int width,
                                        int height, int under);
// Frees the painter and what the surface made on its display.
void NPKIV_XSurfaceFree(npkivxsurface_t *s);

// A colour as a pixel of a true-colour visual with the given channel masks,
// and a pixel back as a colour, 0xRRGGBB.
unsigned long NPKIV_PackPixel(uint32_t rgb, unsigned long redmask, unsigned long greenmask, unsigned long bluemask);
uint32_t NPKIV_UnpackPixel(unsigned long pixel, unsigned long redmask, unsigned long greenmask, unsigned long bluemask);
