// Feeds arbitrary engine output to the line handling, once whole and once in
// pieces whose size comes from the input's first byte, and checks that both
// leave the context alike with every text terminated in its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/plug_context.h"
#include "plugin/plug_engineline.h"
#include "sys/con_log.h"

namespace {

int notifications;
int instance;

void CountStatus(void *)
{
    notifications++;
}

struct Outcome {
    std::string status;
    std::string curserver;
    bool hascurserver;
    int notified;
};

Outcome Feed(const uint8_t *data, size_t size, size_t piece)
{
    plugbrowserfuncs_t callbacks = {nullptr, CountStatus};
    pluginctx_t *ctx = Plug_CreateContext(&instance, &callbacks);
    notifications = 0;
    pluglinebuf_t buf;
    buf.pending = 0;
    for (size_t at = 0; at < size; at += piece) {
        size_t take = size - at < piece ? size - at : piece;
        Plug_FeedEngineOutput(ctx, &buf, reinterpret_cast<const char *>(data + at), static_cast<int>(take));
        if (buf.pending < 0 || buf.pending >= PLUG_LINE_SIZE)
            __builtin_trap();
    }
    if (!memchr(ctx->statusmessage, 0, sizeof(ctx->statusmessage)))
        __builtin_trap();
    Outcome out = {ctx->statusmessage, ctx->curserver ? ctx->curserver : "", ctx->curserver != nullptr,
                   notifications};
    Plug_DestroyContext(ctx);
    return out;
}

}  // namespace

// The handling logs every line it does not know; keep the log and standard
// error quiet (libFuzzer's -close_fd_mask keeps its own and the sanitizers'
// reports on the original standard error).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    con_logpath = "/dev/null";
    static char quiet[] = "-close_fd_mask=2";
    static char **args = static_cast<char **>(calloc(static_cast<size_t>(*argc) + 2, sizeof(char *)));
    for (int i = 0; i < *argc; i++)
        args[i] = (*argv)[i];
    args[*argc] = quiet;
    *argc += 1;
    *argv = args;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = data[0] % 67 + 1;
    Outcome whole = Feed(data + 1, size - 1, size);
    Outcome pieces = Feed(data + 1, size - 1, piece);
    if (whole.status != pieces.status || whole.curserver != pieces.curserver ||
        whole.hascurserver != pieces.hascurserver || whole.notified != pieces.notified)
        __builtin_trap();
    if (whole.status.size() > 255)
        __builtin_trap();
    return 0;
}
