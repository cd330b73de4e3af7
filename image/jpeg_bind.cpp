// Binding libjpeg at run time. Every candidate is checked by creating a
// decompressor with this build's version and record size, which a library
// of another release refuses; only a library that accepts it is kept.
#include "image/jpeg_bind.h"

#include <csetjmp>
#include <cstring>

#include <jerror.h>

#include "image/img_jpeg.h"
#include "image/jpeg_internal.h"
#include "sys/sys_threads.h"

#define KIV_JPEG_DEFINE(name) decltype(&name) q##name;
KIV_JPEG_FUNCS(KIV_JPEG_DEFINE)
#undef KIV_JPEG_DEFINE

#define KIV_JPEG_ROW(name) {reinterpret_cast<void **>(&q##name), #name},
libsymbol_t jpegfuncs[] = {KIV_JPEG_FUNCS(KIV_JPEG_ROW){nullptr, nullptr}};
#undef KIV_JPEG_ROW

void *libjpeg_handle;
int jpeg_rgbaoutput;

#if JPEG_LIB_VERSION == 62 || JPEG_LIB_VERSION == 80
#define KIV_JPEG_HEADER_SONAME
#elif JPEG_LIB_VERSION == 70
#define KIV_JPEG_HEADER_SONAME "libjpeg.so.7",
#elif JPEG_LIB_VERSION == 90
#define KIV_JPEG_HEADER_SONAME "libjpeg.so.9",
#else
#error "unknown libjpeg release"
#endif

const char *libjpeg_names[] = {
    "libjpeg", "libjpeg.so.8", "libjpeg.so.62", KIV_JPEG_HEADER_SONAME nullptr,
};

namespace {

sys_mutex_t jpeglock = SYS_MUTEX_INITIALIZER(SYS_LOCK_JPEG);
int lazytried;

[[noreturn]] void JPEG_ProbeErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<jpegerror_t *>(cinfo->err)->jmpbuf, 1);
}

struct jpegprobe_t {
    jpeg_decompress_struct cinfo;
    jpegerror_t error;
};

// Creates and destroys one decompressor; 1 when the library accepted it.
int JPEG_Probe(jpegprobe_t *p)
{
    memset(&p->cinfo, 0, sizeof(p->cinfo));
    p->cinfo.err = qjpeg_std_error(&p->error.pub);
    p->error.pub.error_exit = JPEG_ProbeErrorExit;
    if (setjmp(p->error.jmpbuf)) {
        qjpeg_destroy_decompress(&p->cinfo);
        return 0;
    }
    qjpeg_CreateDecompress(&p->cinfo, JPEG_LIB_VERSION, sizeof(p->cinfo));
    qjpeg_destroy_decompress(&p->cinfo);
    return 1;
}

// A library whose message table reaches as far as this header's knows every
// colour space the header declares.
int JPEG_WritesRGBA(const jpegprobe_t *p)
{
#ifdef JCS_EXTENSIONS
    return p->error.pub.last_jpeg_message >= static_cast<int>(JMSG_LASTMSGCODE) - 1;
#else
    (void)p;
    return 0;
#endif
}

void *JPEG_TryLibrary(const char *name)
{
    void *lib = Sys_LoadLibrary(name, jpegfuncs);
    if (!lib)
        return nullptr;
    jpegprobe_t probe;
    if (!JPEG_Probe(&probe)) {
        Sys_CloseLibrary(lib);
        return nullptr;
    }
    jpeg_rgbaoutput = JPEG_WritesRGBA(&probe);
    return lib;
}

int JPEG_InitLocked()
{
    for (int i = 0; !libjpeg_handle && libjpeg_names[i]; i++)
        libjpeg_handle = JPEG_TryLibrary(libjpeg_names[i]);
    return libjpeg_handle != nullptr;
}

}  // namespace

int LibJPEG_Init(void)
{
    Sys_LockMutex(&jpeglock);
    int bound = JPEG_InitLocked();
    Sys_UnlockMutex(&jpeglock);
    return bound;
}

int JPEG_Bound(void)
{
    // The decoder binds the library on its own first call only: with no
    // libjpeg on the machine, every later picture would otherwise try (and
    // log) every candidate again.
    Sys_LockMutex(&jpeglock);
    int bound = libjpeg_handle != nullptr;
    if (!bound && !lazytried) {
        lazytried = 1;
        bound = JPEG_InitLocked();
    }
    Sys_UnlockMutex(&jpeglock);
    return bound;
}
