#include "support/Sandbox.h"

#include "support/SharedState.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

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

/// How much of the machine the process keeps away from: its System V objects together with the
/// files of /dev/shm, and the mounts that it makes.
enum class Isolation { None, IpcAndShm, Full };

Isolation g_isolation = Isolation::None;
fs::path g_folder;
std::set<key_t> g_claimedKeys;
std::set<std::string> g_claimedFiles;

bool hasOwnShm()
{
    return g_isolation >= Isolation::IpcAndShm;
}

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

/// A line of /proc/self/mountinfo.
struct Mount {
    std::uint64_t id = 0;
    std::string point;
    bool shared = false; ///< Whether mounts made below it appear in other namespaces too.
};

std::vector<Mount> mounts()
{
    std::vector<Mount> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        Mount mount;
        std::string field;
        fields >> mount.id >> field >> field >> field >> mount.point >> field;
        // The table writes a space, a tab, a line end and a backslash as three octal digits.
        for (std::size_t at = mount.point.find('\\');
             at != std::string::npos && at + 3 < mount.point.size();
             at = mount.point.find('\\', at + 1)) {
            const std::string digits = mount.point.substr(at + 1, 3);
            mount.point.replace(at, 4, 1, static_cast<char>(std::stoi(digits, nullptr, 8)));
        }
        while (fields >> field && field != "-") {
            mount.shared = mount.shared || field.starts_with("shared:");
        }
        found.push_back(std::move(mount));
    }
    return found;
}

std::optional<Mount> mountNumbered(std::uint64_t id)
{
    const std::vector<Mount> all = mounts();
    const auto found = std::ranges::find(all, id, &Mount::id);
    return found != all.end() ? std::optional(*found) : std::nullopt;
}

/// Makes private the mount that holds /dev/shm, if it can be seen. False when a mount on /dev/shm
/// could still show elsewhere.
bool makeShmHolderPrivate()
{
    struct statx status {};
    if (statx(AT_FDCWD, "/dev/shm", 0, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    const std::optional<Mount> holder = mountNumbered(status.stx_mnt_id);
    if (!holder || mount(nullptr, holder->point.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    const std::optional<Mount> made = mountNumbered(status.stx_mnt_id);
    return made && !made->shared;
}

bool mountShm()
{
    return mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

/// Semaphores and /dev/shm are the process's own together or not at all: a module with semaphores
/// of its own on the machine's segment would write into it beside the machine's programs, whose
/// locks would not cover its writes. So the mounts come first, and the IPC namespace only once
/// /dev/shm is the process's own.
Isolation enterNamespaces()
{
    if (unshare(CLONE_NEWNS) != 0 && !(enterUserNamespace() && unshare(CLONE_NEWNS) == 0)) {
        return Isolation::None;
    }
    // Until a mount is private, each one made below it shows in the namespace that ours was copied
    // from. Where the root is no mount point, as in a chroot, its mount cannot be named, and so
    // cannot be made private: then only a mount on /dev/shm may be safe.
    const Isolation isolation =
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            ? (mountShm() ? Isolation::Full : Isolation::None)
            : (makeShmHolderPrivate() && mountShm() ? Isolation::IpcAndShm : Isolation::None);
    if (isolation != Isolation::None && unshare(CLONE_NEWIPC) != 0) {
        umount2("/dev/shm", MNT_DETACH);
        return Isolation::None;
    }
    return isolation;
}

/// Waits until no other sandbox that shares /dev/shm is alive. Closing the result ends the turn.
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

/// The key of the semaphore of that name, as the module folds it.
key_t keyOf(std::string_view name)
{
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < name.size() && i < 127; ++i) {
        key ^= std::uint32_t{static_cast<unsigned char>(name[i])} << (i % 4 * 8);
    }
    return static_cast<key_t>(key);
}

bool isTheModules(key_t key)
{
    return std::ranges::any_of(kAllSemaphores,
                               [key](auto each) { return keyOf(each.name) == key; });
}

/// The claimed path that the file has, or that it is a draft of: the path, a dot and six
/// characters.
std::optional<std::string> claimOf(const std::string& path)
{
    const auto claim = std::ranges::find_if(g_claimedFiles, [&](const std::string& claimed) {
        return path == claimed ||
               (path.size() == claimed.size() + 7 && path.starts_with(claimed + '.'));
    });
    return claim != g_claimedFiles.end() ? std::optional(*claim) : std::nullopt;
}

/// Whether some process that may be read has the file mapped.
bool isMapped(const std::string& path)
{
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        std::ifstream maps(process.path() / "maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.ends_with(path)) {
                return true;
            }
        }
    }
    return false;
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

/// In the scratch folder of a sandbox that takes turns: what the machine had before it began, and
/// what it claimed, so that the next one can remove what it leaves should it be stopped.
constexpr const char* kTurnRecord = "turn";

/// In every scratch folder: a file that its sandbox keeps locked while it lives, and that its
/// children keep locked while they live.
constexpr const char* kAliveLock = "alive";

/// Locks the file that tells the folder's sandbox alive. It appears locked, so that no other
/// sandbox can take it for one that was stopped.
int lockAlive(const fs::path& folder)
{
    const fs::path draft = folder / (std::string(kAliveLock) + ".draft");
    const int alive = open(draft.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (alive < 0 || flock(alive, LOCK_EX) != 0 ||
        rename(draft.c_str(), (folder / kAliveLock).c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot lock " + draft.string());
    }
    return alive;
}

void recordInTurn(const std::string& line)
{
    if (!g_folder.empty() && fs::exists(g_folder / kTurnRecord)) {
        std::ofstream(g_folder / kTurnRecord, std::ios::app) << line << '\n';
    }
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
                const bool isSemaphore = kind.table == kIpcKinds[0].table;
                found.emplace(name.str(),
                              Object{.claimed = isSemaphore && g_claimedKeys.contains(key),
                                     .isTheModules = isSemaphore && isTheModules(key),
                                     .remove = [&kind, id] { kind.remove(id); }});
            }
        }
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0 || status.st_uid != geteuid()) {
            continue;
        }
        const std::optional<std::string> claim = claimOf(entry.path());
        found.emplace(entry.path().string(), Object{.claimed = claim.has_value(),
                                                    .isTheModules = claim == kLockSegmentPath,
                                                    .remove = [path = entry.path()] {
                                                        std::error_code ignored;
                                                        fs::remove_all(path, ignored);
                                                    }});
    }
    return found;
}

bool Sandbox::moduleMayBeLoaded() const
{
    // Every process that has the module loaded maps its segment, and before it has made that, the
    // module's file: as it loads, it makes the log file's semaphore before the segment. Another
    // user's processes may be unreadable here, but one of them that made the segment owns it, one
    // that found it there found it before the sandbox began, and a semaphore that another user made
    // is not removed.
    struct stat status {};
    if (isMapped(kModuleFileName)) {
        return true;
    }
    return lstat(kLockSegmentPath, &status) == 0 &&
           (m_sharedBefore.contains(kLockSegmentPath) || status.st_uid != geteuid() ||
            isMapped(kLockSegmentPath));
}

void Sandbox::removeWhatStoppedOnesLeft()
{
    const int turn = takeTurn();
    removeStoppedOnes(true);
    close(turn);
}

void Sandbox::removeStoppedOnes(bool hasTurn)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        struct stat status {};
        if (!entry.path().filename().string().starts_with("torvik-test-") ||
            lstat(entry.path().c_str(), &status) != 0 || status.st_uid != geteuid()) {
            continue;
        }
        // A sandbox that took turns left objects on the machine, which only the turn may remove.
        const fs::path record = entry.path() / kTurnRecord;
        const bool tookTurns = fs::exists(record, error);
        const int alive = open((entry.path() / kAliveLock).c_str(), O_RDWR | O_CLOEXEC);
        const bool stopped = alive >= 0 && flock(alive, LOCK_EX | LOCK_NB) == 0;
        if (stopped && (!tookTurns || hasTurn)) {
            if (tookTurns) {
                removeWhatItLeft(record);
            }
            fs::remove_all(entry.path(), error);
        }
        if (alive >= 0) {
            close(alive);
        }
    }
}

void Sandbox::removeWhatItLeft(const fs::path& record)
{
    std::set<std::string> before;
    g_claimedKeys.clear();
    g_claimedFiles = {kLockSegmentPath};
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        const std::string kind = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (kind == "before") {
            before.insert(value);
        } else if (kind == "key") {
            g_claimedKeys.insert(static_cast<key_t>(std::stol(value)));
        } else if (kind == "file") {
            g_claimedFiles.insert(value);
        }
    }
    const bool moduleIsFree = !isMapped(kModuleFileName) && !isMapped(kLockSegmentPath);
    for (const auto& [name, object] : shared()) {
        if (!before.contains(name) && (object.isTheModules || object.claimed) &&
            (!object.isTheModules || moduleIsFree)) {
            object.remove();
        }
    }
}

Sandbox::Sandbox() : m_owner(getpid())
{
    g_isolation = enterNamespaces();
    if (!hasOwnShm()) {
        m_turn = takeTurn();
    }
    removeStoppedOnes(m_turn >= 0);
    // The module's own, which any test may make.
    g_claimedKeys.clear();
    g_claimedFiles = {kLockSegmentPath};
    for (const Semaphore& semaphore : kAllSemaphores) {
        claimSemaphore(semaphore.name);
    }
    m_sharedBefore = shared();
    g_folder = makeScratchFolder();
    m_alive = lockAlive(g_folder);
    if (m_turn >= 0) {
        std::ofstream turn(g_folder / kTurnRecord);
        for (const auto& [name, object] : m_sharedBefore) {
            turn << "before " << name << '\n';
        }
    }
    fs::create_directory(configRoot());
    setenv("QM_PATH", configRoot().c_str(), 1);
}

Sandbox::~Sandbox()
{
    try {
        end();
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
    }
}

void Sandbox::end()
{
    // A forked child that calls exit comes here too, while its parent still needs the folder.
    if (getpid() != m_owner || m_ended) {
        return;
    }
    m_ended = true;
    std::error_code folderError;
    fs::remove_all(g_folder, folderError);
    if (folderError && hasNamespaces()) {
        // What the test mounted is in a namespace of its own, and goes with the folder.
        std::vector<Mount> below = mounts();
        std::erase_if(below, [](const Mount& mount) {
            return !mount.point.starts_with(g_folder.string() + '/');
        });
        // The deepest first.
        std::ranges::sort(below, std::greater(), &Mount::point);
        for (const Mount& mount : below) {
            umount2(mount.point.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        fs::remove_all(g_folder, ignored);
    }
    // Listed before the module is looked for: a process that made one of these has the module
    // loaded by then.
    const Shared objects = shared();
    const bool moduleIsFree = !moduleMayBeLoaded();
    for (const auto& [name, object] : objects) {
        // In a namespace or a /dev/shm of the process's own, all that is new is the test's.
        const bool own = name.starts_with('/') ? hasOwnShm() : hasIpcNamespace();
        if (!m_sharedBefore.contains(name) &&
            (own || (object.claimed && (!object.isTheModules || moduleIsFree)))) {
            object.remove();
        }
    }
    close(m_alive);
    if (m_turn >= 0) {
        close(m_turn);
    }
    if (folderError) {
        throw std::system_error(folderError, "the sandbox could not remove " + g_folder.string());
    }
}

bool Sandbox::isolate()
{
    return enterNamespaces() != Isolation::None;
}

bool Sandbox::hasNamespaces()
{
    return g_isolation == Isolation::Full;
}

bool Sandbox::hasIpcNamespace()
{
    return g_isolation != Isolation::None;
}

void Sandbox::claimSemaphore(std::string_view name)
{
    g_claimedKeys.insert(keyOf(name));
    recordInTurn("key " + std::to_string(keyOf(name)));
}

void Sandbox::claimSharedFile(const fs::path& path)
{
    g_claimedFiles.insert(path.string());
    recordInTurn("file " + path.string());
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
