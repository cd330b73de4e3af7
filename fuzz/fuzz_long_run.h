// Lets a fuzz target reach the limits of a parser whose limits lie far past
// the inputs libFuzzer makes (a few KiB): one control byte of the input can
// ask for a run of one byte, as long as the limit give or take a little,
// inserted at a place the input chooses. Inside a header line or a chunk line
// the run makes a line just under, at or just over its limit; inside a number
// it makes a number of tens of thousands of digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivfuzz {

// control: the top five bits 10101 ask for the run (one input in 32, as such
// inputs are slow), the low three put its length at limit - 128, limit - 96,
// ... limit + 96, so that with the bytes around it the line or head it falls
// in ends on either side of its limit.
// place chooses where the run goes (0 at the front, 255 at the end), filler
// is its byte. Returns whether a run was inserted.
inline bool InsertLongRun(std::string &in, size_t limit, uint8_t control, uint8_t place, char filler)
{
    if ((control & 0xf8) != 0xa8)
        return false;
    size_t length = limit - 128 + 32 * (control & 7);
    size_t at = in.size() * place / 255;
    in.insert(at, length, filler);
    return true;
}

}  // namespace kivfuzz
