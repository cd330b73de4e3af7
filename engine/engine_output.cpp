#include "engine/engine_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kiveng {

namespace {

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool LineWriter::Line(std::string_view text)
{
    std::string line(text);
    line += '\n';
    return Raw(line);
}

bool LineWriter::Raw(std::string_view bytes)
{
    if (silent_)
        return true;
    if (closed_)
        return false;
    if (!WriteAll(fd_, bytes))
        closed_ = true;  // EPIPE: the plug-in stopped reading
    return !closed_;
}

void LineWriter::Diagnostic(std::string_view text) const
{
    if (silent_)
        return;
    std::string line = "kivengine: ";
    line += text;
    line += '\n';
    WriteAll(STDERR_FILENO, line);
}

void LineWriter::Close()
{
    // Put /dev/null in its place, so the descriptor number is not reused by
    // the next file or socket the engine opens.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, fd_);
        close(null_fd);
    } else {
        close(fd_);
    }
    closed_ = true;
}

}  // namespace kiveng
