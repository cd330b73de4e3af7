// PCX decoding: 256-colour run-length encoded files only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// RGBA pixels, rows top first, from the file's palette; index 255 written by
// a run is transparent black. width and height are written once the size has
// been accepted. Returns a BZ_Malloc block or null.
unsigned char *ReadPCXFile(const unsigned char *data, int length, int *width, int *height);

// The palette indices of the first height rows into out (width x height
// bytes), for a file exactly width pixels wide and at least height rows high.
// Returns out or null.
unsigned char *ReadPCXData(const unsigned char *data, int length, int width, int height,
                           unsigned char *out);

// Copies the file's 768-byte palette (red, green, blue per entry) into out.
// Returns out or null.
unsigned char *ReadPCXPalette(const unsigned char *data, int length, unsigned char *out);

#ifdef __cplusplus
}
#endif
