#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include <unistd.h>

namespace torvik {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

using File = std::unique_ptr<std::FILE, FileCloser>;

/// fopen with an owner. The mode should end in "e", which keeps the file from the host's children.
inline File openFile(const char* path, const char* mode)
{
    return File(std::fopen(path, mode));
}

/// Writes the whole text, in one system call unless the system takes less. Nothing waits in a
/// stream's buffer, where the child of a fork would find it and write it a second time.
inline bool writeAll(int descriptor, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(descriptor, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace torvik
