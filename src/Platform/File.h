#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvik {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

using File = std::unique_ptr<std::FILE, FileCloser>;

/// The descriptor to keep in place of one that the system gave as 0, 1 or 2, which are the host's
/// standard streams even when the host has closed them: whatever it writes to its standard error
/// would go into the module's file. The copy is 3 or above and close-on-exec, and the original is
/// closed. -1 stays -1, and so does a descriptor that cannot be moved (it is closed).
inline int aboveStandardStreams(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(descriptor);
    errno = error;
    return moved;
}

/// Opens as open(2) does, close-on-exec, and never at 0, 1 or 2.
inline int openDescriptor(const char* path, int flags, mode_t mode = 0)
{
    return aboveStandardStreams(open(path, flags | O_CLOEXEC, mode));
}

/// An open descriptor with an owner; it holds nothing when the opening failed.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    ~Descriptor()
    {
        if (m_descriptor >= 0) {
            close(m_descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_descriptor(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        Descriptor(std::move(other)).swap(*this);
        return *this;
    }
    void swap(Descriptor& other) noexcept { std::swap(m_descriptor, other.m_descriptor); }

    explicit operator bool() const { return m_descriptor >= 0; }
    int get() const { return m_descriptor; }
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor;
};

/// A descriptor with what fstat saw of it. It holds no descriptor when the opening or fstat failed,
/// and errno then says why.
struct OpenedFile {
    Descriptor descriptor;
    struct stat status;

    explicit operator bool() const { return static_cast<bool>(descriptor); }
};

/// Opens as openDescriptor does, for a caller that wants only some kinds of file and checks the
/// kind on what was opened, so that the path cannot change in between. Opening a FIFO would wait
/// for a writer, so it does not wait; and since a terminal is opened before it is refused, it does
/// not become the controlling terminal of a host that has none.
inline OpenedFile openWithoutWaiting(const char* path, int flags)
{
    OpenedFile opened{Descriptor(openDescriptor(path, flags | O_NONBLOCK | O_NOCTTY)), {}};
    if (opened && fstat(opened.descriptor.get(), &opened.status) != 0) {
        const int error = errno;
        opened.descriptor = Descriptor(-1);
        errno = error;
    }
    return opened;
}

/// Opens a regular file for reading (O_RDONLY) or updating (O_RDWR), kept from the host's
/// children. Anything else counts as absent, since the module would wait on it for ever: opening a
/// FIFO waits for a writer, and a device may never end.
inline File openRegularFile(const char* path, int access)
{
    OpenedFile opened = openWithoutWaiting(path, access);
    if (!opened || !S_ISREG(opened.status.st_mode)) {
        return nullptr;
    }
    File file(fdopen(opened.descriptor.get(), access == O_RDWR ? "r+" : "r"));
    if (file) {
        opened.descriptor.release();
    }
    return file;
}

/// Writes as much of the text as the system takes, in one system call unless it takes less, and
/// answers how much that was. Nothing waits in a stream's buffer, where the child of a fork would
/// find it and write it a second time.
inline std::size_t writeAsMuch(int descriptor, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

/// Writes the whole text as writeAsMuch does; false when the system took less.
inline bool writeAll(int descriptor, std::string_view text)
{
    return writeAsMuch(descriptor, text) == text.size();
}

} // namespace torvik
