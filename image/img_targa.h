// Targa (TGA) decoding: uncompressed and run-length encoded true-colour,
// colour-mapped and greyscale files to RGBA pixels or 8-bit grey values.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The 18-byte file header, field by field in file order. After validation
// width and height are at most IMG_MAX_SIDE.
typedef struct {
    unsigned char idlength;
    unsigned char cmaptype;
    unsigned char imagetype;
    unsigned short cmapfirst;
    unsigned short cmapcount;
    unsigned char cmapbits;
    unsigned short xorigin;
    unsigned short yorigin;
    short width;
    short height;
    unsigned char pixelbits;
    unsigned char descriptor;
} tgaheader_t;

// Result forms.
enum {
    TGA_FORM_RGBA = 0,       // 4 bytes per pixel: red, green, blue, alpha
    TGA_FORM_GREY = 1,       // 1 byte per pixel, from any supported kind
    TGA_FORM_GREYONLY = 2,   // 1 byte per pixel, uncompressed types 1 and 3 only
};

// Decodes a whole file held in memory. width and height are written once the
// header has been accepted; hasalpha (may be null) only when the file says
// whether it carries alpha. Returns a BZ_Malloc block (rows top first) or null.
unsigned char *ReadTargaFile(const unsigned char *data, int length, int *width, int *height,
                             int *hasalpha, int form);

// Decodes the uncompressed colour-mapped (1) and greyscale (3) kinds. pixels
// points just past the identification field and length is the number of
// bytes available from there; form 0 gives RGBA, anything else grey.
unsigned char *ReadGreyTargaFile(const unsigned char *pixels, int length, const tgaheader_t *header,
                                 int form);

#ifdef __cplusplus
}
#endif
