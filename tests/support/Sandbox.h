#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace torvik::test {

/// Keeps its process away from the machine's semaphores, segments and configuration: a new IPC
/// and mount namespace with an empty /dev/shm, and "QM_PATH" set to an empty scratch folder.
/// Where the system refuses namespaces, sandboxes take turns instead. Every test runs in one, and
/// leaves nothing behind: as it ends, the sandbox removes its folder and the System V semaphore
/// sets, segments and message queues, and the files of /dev/shm, that have appeared since it began.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    /// Whether the process got namespaces of its own, and so may mount what it likes.
    static bool hasNamespaces();

    /// The scratch folder, removed with the sandbox.
    static std::filesystem::path folder();

    /// The configuration root, inside the scratch folder.
    static std::filesystem::path configRoot() { return folder() / "config"; }

private:
    /// The System V objects, by kind, key and identifier, and the files of /dev/shm, by path, each
    /// with its removal.
    using Shared = std::map<std::string, std::function<void()>>;

    static Shared shared();

    pid_t m_owner;
    int m_turn = -1;
    Shared m_sharedBefore;
};

/// Replaces the file's content, making the folders that lead to it.
void writeFile(const std::filesystem::path& path, std::string_view content);

/// The file's content; empty when there is no such file.
std::string readFile(const std::filesystem::path& path);

/// Files that a reader could wait on for ever: a FIFO, whose opening waits for a writer, and a
/// link to /dev/zero, which never ends.
enum class Unending { Fifo, Zeros };

std::ostream& operator<<(std::ostream& stream, Unending kind);

/// Puts one in place of whatever the path named, making the folders that lead to it.
void makeUnending(const std::filesystem::path& path, Unending kind);

} // namespace torvik::test
