#include "support/Sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvik::test {
namespace {

namespace fs = std::filesystem;

bool g_hasNamespaces = false;
fs::path g_folder;

/// Lets a user other than root make namespaces, by being root in a user namespace.
bool enterUserNamespace()
{
    const std::string user = "0 " + std::to_string(geteuid()) + " 1";
    const std::string group = "0 " + std::to_string(getegid()) + " 1";
    if (unshare(CLONE_NEWUSER) != 0) {
        return false;
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << user;
    std::ofstream("/proc/self/gid_map") << group;
    return true;
}

bool enterNamespaces()
{
    constexpr int kKinds = CLONE_NEWIPC | CLONE_NEWNS;
    return (unshare(kKinds) == 0 || (enterUserNamespace() && unshare(kKinds) == 0)) &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

/// Waits until no other sandbox without namespaces is alive. Closing the result ends the turn.
int takeTurn()
{
    const int turn = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (turn < 0 || flock(turn, LOCK_EX) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot lock /dev/shm");
    }
    return turn;
}

fs::path makeScratchFolder()
{
    std::string name = fs::temp_directory_path() / "torvik-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), name);
    }
    return name;
}

/// A kind of System V object: its table in /proc/sysvipc, the column of its creator's user there,
/// and how one is removed.
struct IpcKind {
    const char* table;
    int creatorColumn;
    int (*remove)(int id);
};

constexpr IpcKind kIpcKinds[] = {
    {"sem", 6, [](int id) { return semctl(id, 0, IPC_RMID); }},
    {"shm", 9, [](int id) { return shmctl(id, IPC_RMID, nullptr); }},
    {"msg", 9, [](int id) { return msgctl(id, IPC_RMID, nullptr); }},
};

/// The field of a table's line in that column.
std::string fieldOf(const std::string& line, int column)
{
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i <= column && fields >> field; ++i) {
    }
    return field;
}

} // namespace

Sandbox::Shared Sandbox::shared()
{
    Shared found;
    for (const IpcKind& kind : kIpcKinds) {
        std::ifstream table(std::string("/proc/sysvipc/") + kind.table);
        std::string line;
        std::getline(table, line); // The heading.
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            key_t key = 0;
            int id = 0;
            // Only what this user made: without namespaces, the machine's other programs are here.
            if (fields >> key >> id &&
                fieldOf(line, kind.creatorColumn) == std::to_string(geteuid())) {
                std::ostringstream name;
                name << kind.table << ' ' << key << ' ' << id;
                found.emplace(name.str(), [&kind, id] { kind.remove(id); });
            }
        }
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0 || status.st_uid != geteuid()) {
            continue;
        }
        found.emplace(entry.path().string(), [path = entry.path()] {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        });
    }
    return found;
}

Sandbox::Sandbox() : m_owner(getpid())
{
    g_hasNamespaces = enterNamespaces();
    if (!g_hasNamespaces) {
        m_turn = takeTurn();
    }
    m_sharedBefore = shared();
    g_folder = makeScratchFolder();
    fs::create_directory(configRoot());
    setenv("QM_PATH", configRoot().c_str(), 1);
}

Sandbox::~Sandbox()
{
    // A forked child that calls exit comes here too, while its parent still needs the folder.
    if (getpid() != m_owner) {
        return;
    }
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
    // Where there are no namespaces, these would stay on the machine.
    for (const auto& [name, remove] : shared()) {
        if (!m_sharedBefore.contains(name)) {
            remove();
        }
    }
    if (m_turn >= 0) {
        close(m_turn);
    }
}

bool Sandbox::hasNamespaces()
{
    return g_hasNamespaces;
}

fs::path Sandbox::folder()
{
    return g_folder;
}

void writeFile(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream file;
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(path, std::ios::binary);
    file << content;
    file.close();
}

std::string readFile(const fs::path& path)
{
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

std::ostream& operator<<(std::ostream& stream, Unending kind)
{
    return stream << (kind == Unending::Fifo ? "a FIFO" : "a link to /dev/zero");
}

void makeUnending(const fs::path& path, Unending kind)
{
    fs::remove_all(path);
    fs::create_directories(path.parent_path());
    if (kind == Unending::Zeros) {
        fs::create_symlink("/dev/zero", path);
    } else if (mkfifo(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo");
    }
}

} // namespace torvik::test
