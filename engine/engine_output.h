// Lines to the plug-in. Standard output is a pipe, so every line goes out in
// one write() of its own: nothing waits in a buffer, and lines never mix.
#pragma once

#include <string_view>

namespace kiveng {

class LineWriter {
public:
    LineWriter(int fd, bool silent) : fd_(fd), silent_(silent) {}

    // Writes text and "\n". Returns false once the reader has gone.
    bool Line(std::string_view text);
    // Writes the bytes as they are.
    bool Raw(std::string_view bytes);
    // A message on standard error, prefixed "kivengine: ".
    void Diagnostic(std::string_view text) const;
    // Closes the output for good (the close-stdout fault).
    void Close();

    bool closed() const { return closed_; }

private:
    int fd_;
    bool silent_;
    bool closed_ = false;
};

}  // namespace kiveng
