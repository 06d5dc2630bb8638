#include "Platform/ConfigFile/ConfigFile.h"

#include "Platform/ConfigFile/ConfigHandle.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string_view>

#include <sys/stat.h>

using namespace torvik;

namespace {

constexpr std::size_t kMaxPathLength = 1024;
constexpr std::int32_t kTextValue = 2;

using LineBuffer = std::array<char, kMaxConfigLineLength + 1>;

std::string pathOf(std::string_view name)
{
    constexpr std::string_view kVendorKey = "SOFTWARE\\Norvane\\";
    if (name.starts_with(kVendorKey)) {
        return std::string("/etc/Norvane/").append(name.substr(kVendorKey.size()));
    }
    if (name.starts_with('/')) {
        return std::string(name);
    }
    // The root chooses the libraries to load, which the user of a privileged program must not.
    const char* root = secure_getenv("QM_PATH");
    return std::string(root != nullptr ? root : "/etc/Quillmere").append("/").append(name);
}

/// Opening a folder never waits, and on anything else it fails without opening it.
Folder openFolder(const char* path)
{
    OpenedFile opened = openWithoutWaiting(path, O_RDONLY | O_DIRECTORY);
    Folder folder(opened ? fdopendir(opened.descriptor.get()) : nullptr);
    if (folder) {
        opened.descriptor.release();
    }
    return folder;
}

std::unique_ptr<SysConfigHandle> openNode(std::string_view name)
{
    auto node = std::make_unique<SysConfigHandle>();
    node->path = pathOf(name);
    if (node->path.size() > kMaxPathLength) {
        return nullptr;
    }
    node->folder = openFolder(node->path.c_str());
    if (node->folder) {
        node->path += "/conf";
    }
    node->values = openRegularFile(node->path.c_str(), O_RDONLY);
    return node->values ? std::move(node) : nullptr;
}

/// Reads on after a line that filled the buffer: true when only its line end followed, false
/// when the line went on, in which case the rest of it is read as well.
bool onlyLineEndFollows(std::FILE* stream)
{
    int next = std::getc(stream);
    next = next == '\r' ? std::getc(stream) : next;
    const bool ends = next == '\n' || next == EOF;
    while (next != '\n' && next != EOF) {
        next = std::getc(stream);
    }
    return ends;
}

/// The next line that is no comment, without its line end. A longer line than the buffer holds is
/// skipped whole, so that no piece of it, even of a comment, is taken for a line of its own.
std::optional<std::string_view> nextLine(SysConfigHandle& node, LineBuffer& buffer)
{
    std::FILE* stream = node.values.get();
    for (;;) {
        // Only a full buffer gets its terminator in the last place, which is the test even for a
        // line that holds a zero byte.
        buffer.back() = '\n';
        if (!std::fgets(buffer.data(), static_cast<int>(buffer.size()), stream)) {
            return std::nullopt;
        }
        const bool filled = buffer.back() == '\0' && buffer[buffer.size() - 2] != '\n';
        if (filled && !onlyLineEndFollows(stream)) {
            continue;
        }
        std::string_view line = buffer.data();
        for (const char end : {'\n', '\r'}) {
            if (line.ends_with(end)) {
                line.remove_suffix(1);
            }
        }
        if (!line.starts_with('#')) {
            return line;
        }
    }
}

/// Moves to the node's first line. False without a node.
bool restart(SysConfigHandle* node)
{
    if (node != nullptr) {
        std::rewind(node->values.get());
    }
    return node != nullptr;
}

void copyCut(std::string_view text, char* buffer, std::size_t capacity)
{
    if (buffer != nullptr && capacity > 0) {
        buffer[text.copy(buffer, capacity - 1)] = '\0';
    }
}

} // namespace

SysConfigHandle* SYS_ConfigOpen(const char* name)
{
    try {
        return name != nullptr ? openNode(name).release() : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

SysConfigHandle* SYS_ConfigOpen32bit64bit(const char* name)
{
    return SYS_ConfigOpen(name);
}

SysConfigHandle* SYS_ConfigOpenForWrite(const char* name)
{
    std::unique_ptr<SysConfigHandle> node(SYS_ConfigOpen(name));
    struct stat status {};
    const bool writable =
        node && fstat(fileno(node->values.get()), &status) == 0 && (status.st_mode & S_IWUSR) != 0;
    return writable ? node.release() : nullptr;
}

SysConfigHandle* SYS_ConfigOpenForWrite32bit64bit(const char* name)
{
    return SYS_ConfigOpenForWrite(name);
}

int SYS_ConfigClose(SysConfigHandle* node)
{
    const std::unique_ptr<SysConfigHandle> owned(node);
    return owned && std::fclose(owned->values.release()) == 0 ? 0 : -1;
}

int SYS_ConfigGetPath()
{
    return -1;
}

int SYS_ConfigSearchNextString(SysConfigHandle* node, const char* key, char* buffer,
                               std::uint32_t* length)
{
    if (node == nullptr || key == nullptr || length == nullptr) {
        return -1;
    }
    constexpr std::string_view kSeparator = ": ";
    const std::string_view name = key;
    LineBuffer lineBuffer;
    while (const auto line = nextLine(*node, lineBuffer)) {
        if (line->starts_with(name) && line->substr(name.size()).starts_with(kSeparator)) {
            const std::string_view value = line->substr(name.size() + kSeparator.size());
            copyCut(value, buffer, *length);
            *length = static_cast<std::uint32_t>(value.size());
            return 0;
        }
    }
    return -1;
}

int SYS_ConfigSearchFirstString(SysConfigHandle* node, const char* key, char* buffer,
                                std::uint32_t* length)
{
    return restart(node) ? SYS_ConfigSearchNextString(node, key, buffer, length) : -1;
}

int SYS_ConfigSearchString(SysConfigHandle* node, const char* key, char* buffer,
                           std::uint32_t* length)
{
    if (SYS_ConfigSearchNextString(node, key, buffer, length) == 0) {
        return 0;
    }
    return SYS_ConfigSearchFirstString(node, key, buffer, length);
}

int SYS_ConfigSearchInt(SysConfigHandle* node, const char* key, std::int32_t* value)
{
    char digits[8];
    std::uint32_t length = sizeof digits;
    if (value == nullptr || SYS_ConfigSearchString(node, key, digits, &length) != 0) {
        return -1;
    }
    *value = static_cast<std::int32_t>(std::strtol(digits, nullptr, 0));
    return 0;
}

int SYS_ConfigSearchFirstValue(SysConfigHandle* node, SysConfigValueInfo* info)
{
    return restart(node) ? SYS_ConfigSearchNextValue(node, info) : -1;
}

int SYS_ConfigSearchNextValue(SysConfigHandle* node, SysConfigValueInfo* info)
{
    if (node == nullptr || info == nullptr) {
        return -1;
    }
    info->type = kTextValue;
    LineBuffer lineBuffer;
    while (const auto line = nextLine(*node, lineBuffer)) {
        if (const std::size_t colon = line->find(':'); colon != std::string_view::npos) {
            copyCut(line->substr(0, colon), info->name, sizeof info->name);
            return 0;
        }
    }
    return -1;
}

int SYS_ConfigSearchFirstChild(SysConfigHandle* node, char* buffer, std::uint32_t* length)
{
    if (node == nullptr || !node->folder) {
        return -1;
    }
    rewinddir(node->folder.get());
    return SYS_ConfigSearchNextChild(node, buffer, length);
}

int SYS_ConfigSearchNextChild(SysConfigHandle* node, char* buffer, std::uint32_t* length)
{
    // A capacity with its top bit set is a negative number that went astray.
    if (node == nullptr || !node->folder || buffer == nullptr || length == nullptr ||
        *length > INT32_MAX) {
        return -1;
    }
    while (const dirent* entry = readdir(node->folder.get())) {
        const std::string_view name = entry->d_name;
        if (name != "conf" && name != "." && name != "..") {
            *length = std::min(*length, static_cast<std::uint32_t>(name.size() + 1));
            std::copy_n(entry->d_name, *length, buffer);
            return 0;
        }
    }
    return -1;
}

std::optional<std::int32_t> ConfigNode::integer(const char* key)
{
    std::int32_t value = 0;
    if (SYS_ConfigSearchInt(m_node.get(), key, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> ConfigNode::text(const char* key)
{
    LineBuffer value;
    auto length = static_cast<std::uint32_t>(value.size());
    if (SYS_ConfigSearchString(m_node.get(), key, value.data(), &length) != 0) {
        return std::nullopt;
    }
    return std::string(value.data(), length);
}
