// The X extensions the windowless mode composes the engine's picture with,
// bound at run time like libX11: libXcomposite (the engine's window drawn
// off screen), libXdamage (a report when it is drawn into) and libXfixes
// (an empty input shape, so that the off-screen window takes no pointer
// input of its own). Their types are declared here, so that building needs
// none of their headers. Main thread only.
#pragma once

#include "npapi/np_xwindow.h"

typedef XID npkivdamage_t;
typedef XID npkivregion_t;

#define NPKIV_XCOMPOSITE_FUNCS(F)                                  \
    F(Bool, XCompositeQueryExtension, (Display *, int *, int *))   \
    F(Status, XCompositeQueryVersion, (Display *, int *, int *))   \
    F(void, XCompositeRedirectWindow, (Display *, Window, int))    \
    F(Pixmap, XCompositeNameWindowPixmap, (Display *, Window))

#define NPKIV_XDAMAGE_FUNCS(F)                                                \
    F(Bool, XDamageQueryExtension, (Display *, int *, int *))                 \
    F(npkivdamage_t, XDamageCreate, (Display *, Drawable, int))               \
    F(void, XDamageDestroy, (Display *, npkivdamage_t))                       \
    F(void, XDamageSubtract, (Display *, npkivdamage_t, npkivregion_t, npkivregion_t))

#define NPKIV_XFIXES_FUNCS(F)                                                          \
    F(Bool, XFixesQueryExtension, (Display *, int *, int *))                           \
    F(Status, XFixesQueryVersion, (Display *, int *, int *))                           \
    F(npkivregion_t, XFixesCreateRegion, (Display *, XRectangle *, int))               \
    F(void, XFixesDestroyRegion, (Display *, npkivregion_t))                           \
    F(void, XFixesSetWindowShapeRegion, (Display *, Window, int, int, int, npkivregion_t))

// What libX11 gives the composed path beyond the other lists: copying the
// picture and handing the keyboard over.
#define NPKIV_X11_COMPOSE_FUNCS(F)                                                                     \
    F(int, XCopyArea, (Display *, Drawable, Drawable, GC, int, int, unsigned int, unsigned int, int, int)) \
    F(int, XFreePixmap, (Display *, Pixmap))                                                           \
    F(int, XSetInputFocus, (Display *, Window, int, Time))                                             \
    F(int, XGetInputFocus, (Display *, Window *, int *))                                               \
    F(int, XRaiseWindow, (Display *, Window))

typedef struct {
    int tried;
    int bound;  // every function below is bound
    void *compositelib, *damagelib, *fixeslib;
    NPKIV_XCOMPOSITE_FUNCS(NPKIV_X_FIELD)
    NPKIV_XDAMAGE_FUNCS(NPKIV_X_FIELD)
    NPKIV_XFIXES_FUNCS(NPKIV_X_FIELD)
    NPKIV_X11_COMPOSE_FUNCS(NPKIV_X_FIELD)
} npkivxcompose_t;

extern npkivxcompose_t xcompose;

// Binds the libraries once (libX11 must be bound); 1 when all are.
int NPKIV_BindXCompose(void);
// 1 when the display offers Composite 0.2, Damage and XFixes 2 (input
// shapes); damagebase is then the first event number of Damage.
int NPKIV_XComposeOffered(Display *display, int *damagebase);
