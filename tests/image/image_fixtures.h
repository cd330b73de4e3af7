// Builders for small image files made by the tests themselves, and the
// independent decoders their pixels are checked against. None of these is
// part of the plug-in; they link libpng, libjpeg and stb_image directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivimg {

using Bytes = std::vector<unsigned char>;

// A decoded picture: RGBA rows top first (or grey bytes for the Targa grey
// forms).
struct Picture {
    int width = 0;
    int height = 0;
    Bytes pixels;
    bool operator==(const Picture &o) const = default;
};

// A deterministic test picture of RGBA pixels with gradients, flat areas
// (so that run-length encoders find runs) and some noise.
Picture MakePicture(int width, int height, bool withalpha, uint32_t seed = 1);

// ---- Targa ----
struct TgaHeader {
    int idlength = 0;
    int cmaptype = 0;
    int imagetype = 2;
    int cmapfirst = 0;
    int cmapcount = 0;
    int cmapbits = 0;
    int width = 0;
    int height = 0;
    int pixelbits = 24;
    int descriptor = 0;
};
// Header, identification field (idlength bytes of 'I'), map and pixel data.
Bytes TgaFile(const TgaHeader &h, const Bytes &map, const Bytes &pixeldata);
// Run-length packets for stored pixel values of `bytes` bytes each: runs of
// equal values of at least minrun pixels become run packets, the rest raw
// packets; packets run on across rows.
Bytes TgaRunLength(const Bytes &values, int bytes, int minrun = 2);
// Stored rows in file order for a picture: bottom row first unless topfirst.
Bytes TgaStoreRows(const Picture &p, int pixelbits, bool topfirst);

// ---- BMP ----
// A BMP with a 40-byte (or infosize-byte) information header. rows holds,
// top row first, the stored pixel bytes of each row without padding.
Bytes BmpFile(int width, int height, int bits, const std::vector<uint32_t> &palettebgr0,
              const std::vector<Bytes> &rowstopfirst, uint32_t colorsused = 0,
              uint32_t infosize = 40);

// ---- PCX ----
// Header for a width x height picture, the encoded rows, the 0x0C marker
// and the 768-byte palette.
Bytes PcxFile(int width, int height, const Bytes &encoded, const Bytes &palette768);
// Encodes rows of indices the way the format's writers do.
Bytes PcxEncode(const Bytes &indices, int width, int height);

// ---- PNG (libpng's write interface) ----
struct PngSpec {
    int width = 1;
    int height = 1;
    int colortype = 2;
    int bitdepth = 8;
    bool interlace = false;
    std::vector<Bytes> rows;         // packed as the PNG stores them
    Bytes palette;                   // RGB triples for colour type 3
    Bytes trnsalpha;                 // tRNS for palette images
    int trnsgrey = -1;               // tRNS for grey images
    int trnsr = -1, trnsg = -1, trnsb = -1;  // tRNS for RGB images
};
Bytes PngFile(const PngSpec &spec);
// An 8-bit RGBA picture written as an RGB or RGBA PNG.
Bytes PngFromPicture(const Picture &p, bool withalpha);

// ---- JPEG (libjpeg's compressor) ----
// How a picture is written: the luma's sampling factors against the chroma's
// (2 x 2 is 4:2:0, the library's default; 2 x 1 is 4:2:2; 1 x 1 is 4:4:4;
// grey pictures have no chroma and ignore them), and progressive scans
// instead of one sequential scan.
struct JpegSpec {
    int quality = 90;
    int hsamp = 2;
    int vsamp = 2;
    bool progressive = false;
};
// components 1 (grey), 3 (RGB) or 4 (CMYK); samples interleaved, rows top first.
Bytes JpegFile(int width, int height, int components, const Bytes &samples, const JpegSpec &spec);
Bytes JpegFile(int width, int height, int components, const Bytes &samples, int quality = 90);
Bytes JpegFromPicture(const Picture &p, const JpegSpec &spec);
Bytes JpegFromPicture(const Picture &p, int quality = 90);
// A real small JPEG whose frame header then declares width x height, cut
// after its first scan has begun: the decoder would complete the rest (a
// picture bomb). marker 0xC0 is a baseline frame; 0xC2 a progressive one,
// which the library holds whole while decoding.
Bytes JpegDeclaring(unsigned width, unsigned height, unsigned char marker = 0xC0);

// ---- Independent decoders ----
bool StbDecode(const Bytes &file, Picture *out);            // stb_image, 4 components
bool PngSimplifiedDecode(const Bytes &file, Picture *out);  // libpng's simplified API, RGBA
bool JpegDirectDecode(const Bytes &file, Picture *out);     // libjpeg with jpeg_mem_src, RGBA

// ---- Our decoders' results ----
// Takes over a BZ_Malloc block of width x height x bytesperpixel bytes.
Picture Adopt(unsigned char *block, int width, int height, int bytesperpixel = 4);

// What one of our decoders made of a file: the size it reported (-1 where it
// wrote none) and the RGBA pixels it returned.
struct Decoded {
    bool ok = false;
    int width = -1;
    int height = -1;
    Bytes pixels;
};

// Runs decode(data, length, &width, &height) on an exact-size heap copy of
// file, so that a read past its end is caught, and takes over the result.
template <typename Decode>
Decoded DecodeCopy(const Bytes &file, Decode decode)
{
    Bytes copy(file);
    Decoded d;
    unsigned char *px = decode(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()),
                               &d.width, &d.height);
    d.ok = px != nullptr;
    if (px)
        d.pixels = Adopt(px, d.width, d.height).pixels;
    return d;
}

}  // namespace kivimg
