// Turning a finished download of a picture into a context's splash buffer.
#pragma once

struct download_t;

// A download's completion callback: decodes the body (JPEG, else PNG) into
// the context's splash buffer (the download's user) as bottom-up rows of
// blue, green, red pixels of 4 bytes, and tells the front end. Takes over and
// closes the body stream; on return the download's file is null.
void LoadSplashImage(struct download_t *download);
