// The memory source manager: hands libjpeg the caller's bytes in place and
// closes data that ends early with a synthetic end-of-image marker, so that a
// cut-short picture still completes.
//
// The bytes are not staged through a small copy buffer: libjpeg-turbo's
// fast Huffman path runs only while a few kilobytes of input lie ahead in the
// buffer (512 bytes per block of an MCU), so feeding it 4096 bytes at a time
// sends most of a picture down the slow path.
#include <jerror.h>

#include "image/img_jpeg.h"
#include "image/jpeg_internal.h"

namespace {

// Holds only the synthetic end-of-image marker.
constexpr int JPEG_MARKER_SIZE = 2;

struct jpegsource_t {
    jpeg_source_mgr pub;  // first: the library holds the record through it
    const unsigned char *data;
    int readposition;
    int filelen;
    JOCTET *buffer;  // the end-of-image marker for data that ends early
    int startoffile;
};

void init_source(j_decompress_ptr cinfo)
{
    reinterpret_cast<jpegsource_t *>(cinfo->src)->startoffile = 1;
}

boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    auto *src = reinterpret_cast<jpegsource_t *>(cinfo->src);
    int n = src->filelen - src->readposition;
    if (n > 0) {
        // Everything that is left, in place.
        src->pub.next_input_byte = src->data + src->readposition;
        src->readposition += n;
    } else {
        if (src->startoffile)
            ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        src->pub.next_input_byte = src->buffer;
        n = JPEG_MARKER_SIZE;
    }
    src->pub.bytes_in_buffer = static_cast<size_t>(n);
    src->startoffile = 0;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr *pub = cinfo->src;
    while (count > static_cast<long>(pub->bytes_in_buffer)) {
        count -= static_cast<long>(pub->bytes_in_buffer);
        fill_input_buffer(cinfo);
    }
    pub->next_input_byte += count;
    pub->bytes_in_buffer -= static_cast<size_t>(count);
}

void term_source(j_decompress_ptr /*cinfo*/) {}

}  // namespace

void kivjpeg_mem_src(jpeg_decompress_struct *cinfo, const unsigned char *data, int length)
{
    if (!cinfo->src) {
        // From the permanent pool: destroying the decompressor releases them.
        auto *src = static_cast<jpegsource_t *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpegsource_t)));
        src->buffer = static_cast<JOCTET *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, JPEG_MARKER_SIZE));
        cinfo->src = &src->pub;
    }
    auto *src = reinterpret_cast<jpegsource_t *>(cinfo->src);
    src->data = data;
    src->readposition = 0;
    src->filelen = length > 0 && data ? length : 0;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = qjpeg_resync_to_restart;
    src->pub.term_source = term_source;
}
