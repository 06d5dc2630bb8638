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
/// Where the system refuses namespaces, or the process cannot have a /dev/shm of its own,
/// sandboxes take turns instead. Every test runs in one, and leaves nothing behind: as it ends, the
/// sandbox removes its folder and, of the System V objects and the files of /dev/shm that have
/// appeared since it began, those that are its own. Where they are the process's own, that is all
/// of them; where they are the machine's, only the module's semaphores and segment, unless a
/// process may have the module loaded, and what the test claims.
class Sandbox {
public:
    Sandbox();
    /// Ends the sandbox unless `end` has; a folder that stays is reported on standard error.
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    /// Removes what the sandbox leaves. Throws, naming the folder, when the folder stays.
    void end();

    /// Gives a process that runs no sandbox, such as a program that it starts, semaphores and a
    /// /dev/shm of its own, as a sandbox has them. False where the system refuses that: the
    /// process then shares the machine's.
    static bool isolate();

    /// Whether the process got namespaces of its own, with an empty /dev/shm, and so may mount
    /// what it likes without reaching the machine's mounts.
    static bool hasNamespaces();

    /// Whether its System V objects and /dev/shm are its own. That can be so without the right to
    /// mount elsewhere, in a chroot whose root is no mount point, where what holds /dev/shm is a
    /// mount that it can see.
    static bool hasIpcNamespace();

    /// Removes the folders of sandboxes that were stopped before their end, and, where sandboxes
    /// take turns, what such a one left of what it would have removed.
    static void removeWhatStoppedOnesLeft();

    /// Claims for removal, as the sandbox ends, the semaphore that the name folds to, or the file
    /// of /dev/shm at that path together with the drafts of it, should it appear during the test.
    /// Without namespaces, nothing else of the test's is removed.
    static void claimSemaphore(std::string_view name);
    static void claimSharedFile(const std::filesystem::path& path);

    /// The scratch folder, removed with the sandbox.
    static std::filesystem::path folder();

    /// The configuration root, inside the scratch folder.
    static std::filesystem::path configRoot() { return folder() / "config"; }

private:
    /// The System V objects, by kind, key and identifier, and the files of /dev/shm, by path.
    struct Object {
        bool claimed = false;
        bool isTheModules = false;
        std::function<void()> remove;
    };
    using Shared = std::map<std::string, Object>;

    static Shared shared();

    /// What removeWhatStoppedOnesLeft does; the objects of one that took turns only with the turn.
    static void removeStoppedOnes(bool hasTurn);
    static void removeWhatItLeft(const std::filesystem::path& record);

    /// Whether some process, the test's or another's, may have the module loaded still.
    bool moduleMayBeLoaded() const;

    pid_t m_owner;
    int m_turn = -1;
    int m_alive = -1;
    bool m_ended = false;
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
