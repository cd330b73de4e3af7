#include "image_fixtures.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>

#include "sys/sys_mem.h"

namespace kivimg {

namespace {

// Low byte first, whatever the host's byte order; bits above the sixteenth are dropped. 0x0403 is
// stored as 03 04.
void Put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

// The low half goes first, so all four bytes end up in little-endian order.
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v & 0xffff);
    Put16(b, v >> 16);
}

}  // namespace

// The picture is split into three upright parts by column. For width 61 the limits are 61 / 3 = 20
// and 122 / 3 = 40: columns 0 to 19 are flat bands, 20 to 39 a gradient and 40 to 60 noise. The
// same arguments give the same bytes on each call.
Picture MakePicture(int width, int height, bool withalpha, uint32_t seed)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.pixels.resize(static_cast<size_t>(width) * height * 4);
    uint32_t lcg = seed;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            unsigned char *px = &p.pixels[(static_cast<size_t>(y) * width + x) * 4];
            // Stepped for every pixel, also where the value goes unused, so a noise pixel depends
            // only on the seed and its position in the scan. Unsigned overflow wraps, which the
            // generator relies on.
            lcg = lcg * 1664525u + 1013904223u;
            if (x < width / 3) {
                // Flat bands: long runs.
                unsigned band = static_cast<unsigned>(y / 8);
                // The colour changes every 8 rows and wraps at 256: band 7 gives 7 * 37 = 259,
                // stored as 3.
                px[0] = static_cast<unsigned char>(band * 37);
                px[1] = static_cast<unsigned char>(band * 91);
                px[2] = static_cast<unsigned char>(200 - band * 13);
            } else if (x < 2 * width / 3) {
                px[0] = static_cast<unsigned char>(x * 255 / (width ? width : 1));
                px[1] = static_cast<unsigned char>(y * 255 / (height ? height : 1));
                px[2] = static_cast<unsigned char>((x + y) & 0xff);
            } else {
                px[0] = static_cast<unsigned char>(lcg >> 24);
                px[1] = static_cast<unsigned char>(lcg >> 16);
                px[2] = static_cast<unsigned char>(lcg >> 8);
            }
            // Alpha also wraps at 256, so a picture with alpha mixes clear, partly clear and
            // opaque pixels; without it each pixel is opaque.
            px[3] = withalpha ? static_cast<unsigned char>((x * 7 + y * 3) & 0xff) : 255;
        }
    }
    return p;
}

// The fields before the identification bytes add up to the 18-byte Targa header. Nothing is
// checked against map or pixeldata, so a caller can describe a file that contradicts its own
// contents.
Bytes TgaFile(const TgaHeader &h, const Bytes &map, const Bytes &pixeldata)
{
    Bytes b;
    b.push_back(static_cast<unsigned char>(h.idlength));
    b.push_back(static_cast<unsigned char>(h.cmaptype));
    b.push_back(static_cast<unsigned char>(h.imagetype));
    Put16(b, h.cmapfirst);
    Put16(b, h.cmapcount);
    b.push_back(static_cast<unsigned char>(h.cmapbits));
    // These two zero words are the picture's x and y origin.
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, h.width);
    Put16(b, h.height);
    b.push_back(static_cast<unsigned char>(h.pixelbits));
    b.push_back(static_cast<unsigned char>(h.descriptor));
    b.insert(b.end(), static_cast<size_t>(h.idlength), 'I');
    b.insert(b.end(), map.begin(), map.end());
    b.insert(b.end(), pixeldata.begin(), pixeldata.end());
    return b;
}

// With one-byte values 5 5 5 7 8 and minrun 2, the run gives 82 05 and the rest 01 07 08. The low
// seven bits of a packet's first byte hold its length less one, and the top bit marks a run. bytes
// must not be zero, and a last value that is incomplete is left out.
Bytes TgaRunLength(const Bytes &values, int bytes, int minrun)
{
    size_t n = values.size() / bytes;
    auto same = [&](size_t a, size_t c) {
        return memcmp(&values[a * bytes], &values[c * bytes], bytes) == 0;
    };
    auto runat = [&](size_t i) {
        size_t r = 1;
        // A packet can count at most 128 values, so a longer run is split over several packets.
        while (i + r < n && r < 128 && same(i, i + r))
            r++;
        return r;
    };
    Bytes out;
    size_t i = 0;
    while (i < n) {
        size_t r = runat(i);
        if (static_cast<int>(r) >= minrun) {
            out.push_back(static_cast<unsigned char>(0x80 | (r - 1)));
            out.insert(out.end(), &values[i * bytes], &values[i * bytes] + bytes);
            i += r;
            continue;
        }
        size_t start = i;
        size_t count = 0;
        // A raw packet ends at 128 values or just before a run long enough for its own packet.
        // Shorter runs stay inside it: with minrun 3, the values 1 2 2 3 become the single packet
        // 03 01 02 02 03.
        while (i < n && count < 128 && (count == 0 || static_cast<int>(runat(i)) < minrun)) {
            i++;
            count++;
        }
        out.push_back(static_cast<unsigned char>(count - 1));
        out.insert(out.end(), &values[start * bytes], &values[start * bytes] + count * bytes);
    }
    return out;
}

Bytes TgaStoreRows(const Picture &p, int pixelbits, bool topfirst)
{
    Bytes out;
    for (int k = 0; k < p.height; k++) {
        // With three rows stored bottom first, k = 0 takes row 2 and k = 2 takes row 0.
        int y = topfirst ? k : p.height - 1 - k;
        for (int x = 0; x < p.width; x++) {
            const unsigned char *px = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
            switch (pixelbits) {
            case 8:
                // Only the red byte is kept, which stands for the whole pixel when the picture is
                // grey.
                out.push_back(px[0]);
                break;
            case 16:
                // Five bits per colour, red highest, with the top bit left clear. Red 255, green 0
                // and blue 8 give 0x7C00 | 1 = 0x7C01, stored as 01 7C.
                Put16(out, (px[0] >> 3) << 10 | (px[1] >> 3) << 5 | (px[2] >> 3));
                break;
            case 24:
                out.insert(out.end(), {px[2], px[1], px[0]});
                break;
            default:
                // Any depth other than 8, 16 or 24 lands here and is stored as blue, green, red,
                // alpha.
                out.insert(out.end(), {px[2], px[1], px[0], px[3]});
                break;
            }
        }
    }
    return out;
}

// The caller's rows are turned over, because a BMP with positive height begins with the bottom
// row. Width, height, bits and colorsused go into the header as given, without a check against the
// rows or the palette.
Bytes BmpFile(int width, int height, int bits, const std::vector<uint32_t> &palettebgr0,
              const std::vector<Bytes> &rowstopfirst, uint32_t colorsused, uint32_t infosize)
{
    Bytes pixels;
    for (size_t k = 0; k < rowstopfirst.size(); k++) {
        Bytes row = rowstopfirst[rowstopfirst.size() - 1 - k];
        // Each BMP row takes a multiple of four bytes: five 24-bit pixels are 15 bytes and get one
        // zero.
        while (row.size() % 4)
            row.push_back(0);
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    // Pixel data starts after the 14-byte file header, the information header and four bytes per
    // palette entry. With 256 entries and infosize 40 that is 14 + 40 + 1024 = 1078.
    uint32_t offset = 14 + infosize + static_cast<uint32_t>(palettebgr0.size()) * 4;
    Bytes b = {'B', 'M'};
    Put32(b, offset + static_cast<uint32_t>(pixels.size()));
    Put32(b, 0);
    Put32(b, offset);
    Put32(b, infosize);
    Put32(b, static_cast<uint32_t>(width));
    Put32(b, static_cast<uint32_t>(height));
    Put16(b, 1);
    Put16(b, static_cast<unsigned>(bits));
    Put32(b, 0);  // uncompressed
    Put32(b, static_cast<uint32_t>(pixels.size()));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, colorsused);
    Put32(b, 0);
    // Must come before the palette is added, so that the palette begins at 14 + infosize as the
    // offset above assumes. With infosize 40 the vector already has this length and nothing
    // changes.
    b.resize(14 + infosize, 0);  // later header kinds: masks and colour space, zero
    // The lowest byte of an entry is blue: 0x00112233 is stored as 33 22 11 00.
    for (uint32_t e : palettebgr0)
        Put32(b, e);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

Bytes PcxFile(int width, int height, const Bytes &encoded, const Bytes &palette768)
{
    Bytes b(128, 0);
    b[0] = 10;
    b[1] = 5;
    b[2] = 1;
    b[3] = 8;
    // PCX stores the last column and row, not the size, and the first ones stay 0 here. Width 1024
    // is stored as 1023, and width 0 wraps to 0xFFFF.
    unsigned xmax = static_cast<unsigned>(width - 1) & 0xffff;
    unsigned ymax = static_cast<unsigned>(height - 1) & 0xffff;
    b[8] = xmax & 0xff;
    b[9] = static_cast<unsigned char>(xmax >> 8);
    b[10] = ymax & 0xff;
    b[11] = static_cast<unsigned char>(ymax >> 8);
    // One colour plane, followed by the bytes per line, which for 8-bit indices equal the width.
    b[65] = 1;
    b[66] = static_cast<unsigned char>(width & 0xff);
    b[67] = static_cast<unsigned char>(width >> 8);
    // Laid out by size rather than appended (GCC 12 at -O3 misjudges the
    // bounds of an insert after a 128-byte construction).
    b.resize(128 + encoded.size() + 1 + palette768.size());
    std::copy(encoded.begin(), encoded.end(), b.begin() + 128);
    b[128 + encoded.size()] = 0x0C;
    std::copy(palette768.begin(), palette768.end(), b.begin() + 129 + static_cast<long>(encoded.size()));
    return b;
}

// A byte with both top bits set is a count from 1 to 63 for the value after it; any other byte is
// a value by itself. The row 7 7 7 200 5 becomes C3 07 C1 C8 05. Runs stop at the end of a row, so
// each row can be decoded alone.
Bytes PcxEncode(const Bytes &indices, int width, int height)
{
    Bytes out;
    for (int y = 0; y < height; y++) {
        const unsigned char *row = indices.data() + static_cast<size_t>(y) * width;
        int x = 0;
        while (x < width) {
            int n = 1;
            while (x + n < width && n < 63 && row[x + n] == row[x])
                n++;
            // A single value from 0xC0 up would be read as a count, so it needs a count of 1
            // before it.
            if (n > 1 || row[x] >= 0xC0) {
                out.push_back(static_cast<unsigned char>(0xC0 | n));
                out.push_back(row[x]);
            } else {
                out.push_back(row[x]);
            }
            x += n;
        }
    }
    return out;
}

namespace {

// The io pointer is the vector PngFile handed to png_set_write_fn; libpng delivers the file in
// pieces, which are appended in order.
void PngWriteToVector(png_structp png, png_bytep data, png_size_t len)
{
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// A vector has nothing to flush, but passing null would let libpng use its default, which takes
// the io pointer for a FILE.
void PngFlush(png_structp) {}

// libpng does not allow its error handler to return. The exception carries the message through
// libpng's frames to the caller of PngFile.
[[noreturn]] void PngThrow(png_structp, png_const_charp msg)
{
    throw std::runtime_error(msg);
}

}  // namespace

// Palette and transparency have to be set before png_write_info, which writes them ahead of the
// image data. s.rows needs one entry per picture row, each long enough for the width, depth and
// colour type, because libpng reads by the declared size.
Bytes PngFile(const PngSpec &s)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngThrow, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, PngWriteToVector, PngFlush);
    png_set_IHDR(png, info, s.width, s.height, s.bitdepth, s.colortype,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal;
    // Bytes left over after the last full triple are ignored.
    for (size_t i = 0; i + 2 < s.palette.size(); i += 3)
        pal.push_back({s.palette[i], s.palette[i + 1], s.palette[i + 2]});
    if (!pal.empty())
        png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
    png_color_16 trans{};
    // At most one form of transparency is written: palette alpha first, then the grey key, then
    // the RGB key. A key of -1 means none, since 0 is a valid sample value.
    if (!s.trnsalpha.empty()) {
        png_set_tRNS(png, info, s.trnsalpha.data(), static_cast<int>(s.trnsalpha.size()), nullptr);
    } else if (s.trnsgrey >= 0) {
        trans.gray = static_cast<png_uint_16>(s.trnsgrey);
        png_set_tRNS(png, info, nullptr, 0, &trans);
    } else if (s.trnsr >= 0) {
        trans.red = static_cast<png_uint_16>(s.trnsr);
        trans.green = static_cast<png_uint_16>(s.trnsg);
        trans.blue = static_cast<png_uint_16>(s.trnsb);
        png_set_tRNS(png, info, nullptr, 0, &trans);
    }
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    for (const Bytes &r : s.rows)
        rows.push_back(const_cast<png_bytep>(r.data()));
    // An interlaced file takes several passes over the picture, so libpng is given all the rows at
    // once.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes PngFromPicture(const Picture &p, bool withalpha)
{
    PngSpec s;
    s.width = p.width;
    s.height = p.height;
    s.colortype = withalpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
    for (int y = 0; y < p.height; y++) {
        Bytes row;
        for (int x = 0; x < p.width; x++) {
            const unsigned char *px = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
            row.insert(row.end(), px, px + (withalpha ? 4 : 3));
        }
        s.rows.push_back(row);
    }
    return PngFile(s);
}

namespace {

// pub has to stay the first member: libjpeg knows only its address, and JpegErrorExit casts that
// back to the whole struct to reach jmp.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jmp;
};

// libjpeg requires error_exit not to return, so control goes back to the setjmp of the function
// that owns the struct.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jmp, 1);
}

void JpegSilent(j_common_ptr) {}

}  // namespace

Bytes JpegFile(int width, int height, int components, const Bytes &samples, const JpegSpec &spec)
{
    jpeg_compress_struct c{};
    JpegError err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegErrorExit;
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    if (setjmp(err.jmp)) {
        jpeg_destroy_compress(&c);
        free(buf);
        throw std::runtime_error("libjpeg compression failed");
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, spec.quality, TRUE);
    if (components == 3) {
        c.comp_info[0].h_samp_factor = spec.hsamp;
        c.comp_info[0].v_samp_factor = spec.vsamp;
    }
    if (spec.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&samples[static_cast<size_t>(c.next_scanline) * width *
                                                     components]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buf, buf + len);
    free(buf);
    return out;
}

Bytes JpegFile(int width, int height, int components, const Bytes &samples, int quality)
{
    JpegSpec spec;
    spec.quality = quality;
    return JpegFile(width, height, components, samples, spec);
}

Bytes JpegFromPicture(const Picture &p, const JpegSpec &spec)
{
    Bytes rgb;
    rgb.reserve(static_cast<size_t>(p.width) * p.height * 3);
    for (size_t i = 0; i < p.pixels.size(); i += 4)
        rgb.insert(rgb.end(), &p.pixels[i], &p.pixels[i] + 3);
    return JpegFile(p.width, p.height, 3, rgb, spec);
}

Bytes JpegFromPicture(const Picture &p, int quality)
{
    JpegSpec spec;
    spec.quality = quality;
    return JpegFromPicture(p, spec);
}

Bytes JpegDeclaring(unsigned width, unsigned height, unsigned char marker)
{
    Bytes f = JpegFromPicture(MakePicture(16, 16, false));
    // The search starts past the two-byte start marker. After FF C0 come two length bytes and the
    // precision, then the height at i + 5 and the width at i + 7, high byte first. Height 300 is
    // stored as 01 2C.
    for (size_t i = 2; i + 9 < f.size(); i++) {
        if (f[i] == 0xFF && f[i + 1] == 0xC0) {
            f[i + 1] = marker;
            f[i + 5] = static_cast<unsigned char>(height >> 8);
            f[i + 6] = static_cast<unsigned char>(height);
            f[i + 7] = static_cast<unsigned char>(width >> 8);
            f[i + 8] = static_cast<unsigned char>(width);
            break;
        }
    }
    for (size_t i = 2; i + 1 < f.size(); i++) {
        if (f[i] == 0xFF && f[i + 1] == 0xDA) {
            // A scan header for three components takes 14 bytes with its marker, so 40 bytes leave
            // 26 of compressed data.
            f.resize(i + 40 < f.size() ? i + 40 : f.size());
            break;
        }
    }
    return f;
}

// n receives the file's own channel count, but the pixels come as four channels because of the
// last argument. On failure *out is left as it was.
bool StbDecode(const Bytes &file, Picture *out)
{
    int w, h, n;
    unsigned char *px =
        stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n, 4);
    if (!px)
        return false;
    out->width = w;
    out->height = h;
    out->pixels.assign(px, px + static_cast<size_t>(w) * h * 4);
    stbi_image_free(px);
    return true;
}

bool PngSimplifiedDecode(const Bytes &file, Picture *out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return false;
    // The format must be set between the two read calls, because PNG_IMAGE_SIZE and the final read
    // both depend on it.
    image.format = PNG_FORMAT_RGBA;
    out->pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    return true;
}

bool JpegDirectDecode(const Bytes &file, Picture *out)
{
    jpeg_decompress_struct d{};
    JpegError err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegErrorExit;
    err.pub.output_message = JpegSilent;
    if (setjmp(err.jmp)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    int comps = d.output_components;
    // Only grey and three-colour output is turned into RGBA; a CMYK file, with four components, is
    // refused.
    if (comps != 1 && comps != 3) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    out->width = static_cast<int>(d.output_width);
    out->height = static_cast<int>(d.output_height);
    out->pixels.assign(static_cast<size_t>(out->width) * out->height * 4, 0);
    Bytes line(static_cast<size_t>(out->width) * comps);
    while (d.output_scanline < d.output_height) {
        // Taken before the read, which moves output_scanline on to the next row.
        size_t y = d.output_scanline;
        JSAMPROW row = line.data();
        jpeg_read_scanlines(&d, &row, 1);
        for (int x = 0; x < out->width; x++) {
            unsigned char *px = &out->pixels[(y * out->width + x) * 4];
            // A grey sample is repeated into red, green and blue.
            for (int c = 0; c < 3; c++)
                px[c] = line[static_cast<size_t>(x) * comps + (comps == 3 ? c : 0)];
            px[3] = 255;
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// The pixels are copied and the block is freed, so the caller must not use it again. A null block
// gives a picture with the stated size but no pixels.
Picture Adopt(unsigned char *block, int width, int height, int bytesperpixel)
{
    Picture p;
    p.width = width;
    p.height = height;
    if (block) {
        p.pixels.assign(block, block + static_cast<size_t>(width) * height * bytesperpixel);
        BZ_Free(block);
    }
    return p;
}

}  // namespace kivimg
