#include "plugin/plug_engineline.h"

#include <cstdlib>
#include <cstring>

#include "plugin/plug_run.h"
#include "sys/con_log.h"

void Plug_HandleEngineLine(pluginctx_t *ctx, const char *line)
{
    if (!strncmp(line, "status ", 7)) {
        Plug_SetStatus(ctx, line + 7);
        Plug_Notify(ctx);
    } else if (!strcmp(line, "status")) {
        Plug_SetStatus(ctx, "");
        Plug_Notify(ctx);
        Con_Printf("Status changed to \"%s\"\n", ctx->statusmessage);
    } else if (!strcmp(line, "curserver") || !strncmp(line, "curserver ", 10)) {
        Plug_LockPlugin(ctx, 1);
        free(ctx->curserver);
        ctx->curserver = strdup(line[9] ? line + 10 : "");
        Plug_LockPlugin(ctx, 0);
        Plug_Notify(ctx);  // a page may be listening for the server
    } else {
        Con_Printf("Unknown command from engine \"%s\"\n", line);
    }
}

void Plug_FeedEngineOutput(pluginctx_t *ctx, pluglinebuf_t *buf, const char *data, int len)
{
    while (len > 0) {
        // Take no more than fits, so a line that outgrows the buffer is
        // found at the same byte as if the bytes came one at a time.
        int take = PLUG_LINE_SIZE - buf->pending;
        if (take > len)
            take = len;
        memcpy(buf->data + buf->pending, data, static_cast<size_t>(take));
        int scanfrom = buf->pending;
        buf->pending += take;
        data += take;
        len -= take;

        int start = 0;
        for (int i = scanfrom; i < buf->pending; i++) {
            if (buf->data[i] != '\n')
                continue;
            buf->data[i] = 0;
            Plug_HandleEngineLine(ctx, buf->data + start);
            start = i + 1;
        }
        if (start) {
            memmove(buf->data, buf->data + start, static_cast<size_t>(buf->pending - start));
            buf->pending -= start;
        }
        if (buf->pending >= PLUG_LINE_SIZE) {
            Con_Printf("ERROR: Pipe full!\n");
            buf->pending = 0;
        }
    }
}
