// Binding libpng at run time: once per process, under a lock so that
// decoders on several download threads may be the first caller.
#include "image/png_bind.h"

#include "image/img_png.h"
#include "sys/con_log.h"
#include "sys/sys_threads.h"

#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)

#define KIV_PNG_DEFINE(slot, symbol) decltype(&symbol) q##slot;
KIV_PNG_FUNCS(KIV_PNG_DEFINE)
#undef KIV_PNG_DEFINE

#define KIV_PNG_ROW(slot, symbol) {reinterpret_cast<void **>(&q##slot), KIV_STR(symbol)},
libsymbol_t pngfuncs[] = {KIV_PNG_FUNCS(KIV_PNG_ROW){nullptr, nullptr}};
#undef KIV_PNG_ROW

void *libpng_handle;

const char *libpng_names[] = {
    "libpng.so",
    "libpng" KIV_STR(PNG_LIBPNG_VER_MAJOR) KIV_STR(PNG_LIBPNG_VER_MINOR) ".so." KIV_STR(
        PNG_LIBPNG_VER_SONUM),
    nullptr,
};

namespace {

sys_mutex_t pnglock = SYS_MUTEX_INITIALIZER(SYS_LOCK_PNG);
int tried;

// Binds one candidate and keeps it only when it is the release (major and
// minor version) that png.h describes.
void *PNG_TryLibrary(const char *name)
{
    void *lib = Sys_LoadLibrary(name, pngfuncs);
    if (lib && qpng_access_version_number() / 100 != PNG_LIBPNG_VER / 100) {
        Sys_CloseLibrary(lib);
        return nullptr;
    }
    return lib;
}

}  // namespace

int LibPNG_Init(void)
{
    Sys_LockMutex(&pnglock);
    if (!tried) {
        tried = 1;
        for (int i = 0; !libpng_handle && libpng_names[i]; i++)
            libpng_handle = PNG_TryLibrary(libpng_names[i]);
        if (!libpng_handle)
            Con_Printf("Unable to load %s\n", "libpng.so");
    }
    int bound = libpng_handle != nullptr;
    Sys_UnlockMutex(&pnglock);
    return bound;
}
