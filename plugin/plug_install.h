// The engine's installation under the home directory's "/.kiv/": finding it,
// downloading it when missing, writing and promoting the download, and the
// download phase of a run.
#pragma once

#include "plugin/plug_context.h"

struct download_t;

// Where the engine is fetched from and the hex SHA-256 its body must have.
// They point at the build settings; only tests point them elsewhere.
extern const char *plug_engineurl;
extern const char *plug_enginesha256;

int Update_GetHomeDirectory(char *buffer, int size);
int Plug_GetBinaryName(char *path, int pathsize, char *basedir, int basedirsize);
int Plug_GetDownloadedName(char *path, int pathsize);
// The engine download's completion callback, on the download's worker.
void Update_Version_Updated(struct download_t *dl);

// The download phase of a run: polls the engine download once a second,
// showing its progress, until the engine can be created, the download fails
// or the run is stopped. Returns 1 when the engine child exists; 0 when the
// run gives up, with running cleared.
int Plug_WaitForEngineDownload(pluginctx_t *ctx);

// Stops and releases the engine download, under way or not yet collected:
// the plug-in is about to be unloaded, and no worker may run on in code that
// is gone. The download is tried again at the next start.
void Plug_CloseEngineDownload(void);
