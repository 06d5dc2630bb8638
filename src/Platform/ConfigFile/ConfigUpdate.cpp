#include "Platform/ConfigFile/ConfigFile.h"

#include "Platform/ConfigFile/ConfigHandle.h"

#include <algorithm>
#include <new>
#include <string_view>

using namespace torvik;

namespace {

std::optional<std::string> readAll(int file)
{
    std::string text;
    char block[4096];
    ssize_t size = 0;
    while ((size = read(file, block, sizeof block)) > 0) {
        text.append(block, static_cast<std::size_t>(size));
    }
    return size == 0 ? std::optional(std::move(text)) : std::nullopt;
}

/// Whether a line, split off at its "\n", is short enough for the searches to read it.
bool isReadable(std::string_view line)
{
    return line.size() - (line.ends_with('\r') ? 1 : 0) <= kMaxConfigLineLength;
}

/// The text with `setting` in place of each line of the key; nothing when there is no such line.
std::optional<std::string> replaceLines(std::string_view text, std::string_view key,
                                        std::string_view setting)
{
    std::string result;
    bool replaced = false;
    while (!text.empty()) {
        const std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(line.size() + 1, text.size()));
        const bool matches = isReadable(line) && !line.starts_with('#') && line.starts_with(key) &&
                             line.find(':') == key.size();
        result.append(matches ? setting : line).append("\n");
        replaced = replaced || matches;
    }
    return replaced ? std::optional(std::move(result)) : std::nullopt;
}

bool writeAt(int file, std::size_t offset, std::string_view text)
{
    return lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0 && writeAll(file, text);
}

bool resize(int file, std::size_t size)
{
    return ftruncate(file, static_cast<off_t>(size)) == 0;
}

/// Writes in place, which keeps the file's owner, permissions and links and needs no right to its
/// folder. The file first grows by empty lines, so that a full disk or a size limit shows before
/// any setting is touched. Empty lines also cover the old tail until it is cut off, so that neither
/// a reader nor a crash brings it back.
bool rewrite(int file, std::string_view before, std::string_view after)
{
    std::string padded(std::max(after.size(), before.size() + 1), '\n');
    if (writeAt(file, before.size(), std::string_view(padded).substr(before.size()))) {
        after.copy(padded.data(), after.size());
        if (writeAt(file, 0, padded) && fsync(file) == 0 && resize(file, after.size())) {
            return true;
        }
        writeAt(file, 0, before);
    }
    resize(file, before.size());
    return false;
}

bool update(SysConfigHandle& node, std::string_view key, std::string_view value)
{
    // Whatever spilled over onto a second line would be read as a setting of its own.
    const std::string setting = std::string(key).append(": ").append(value);
    if (setting.find_first_of("\r\n") != std::string::npos ||
        setting.size() > kMaxConfigLineLength) {
        return false;
    }
    // The path may lead elsewhere by now than when the node was opened.
    File stream = openRegularFile(node.path.c_str(), O_RDWR);
    if (!stream) {
        return false;
    }
    const int file = fileno(stream.get());
    const auto before = readAll(file);
    const auto after = before ? replaceLines(*before, key, setting) : std::nullopt;
    if (!after || !rewrite(file, *before, *after)) {
        return false;
    }
    // The node's stream may have the old text in its buffer; this one has never buffered any.
    std::rewind(stream.get());
    node.values = std::move(stream);
    return true;
}

} // namespace

int SYS_ConfigUpdateString(SysConfigHandle* node, const char* key, const char* value)
{
    if (node == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    try {
        return update(*node, key, value) ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int SYS_ConfigUpdateInt(SysConfigHandle* node, const char* key, std::int32_t value)
{
    char digits[sizeof "-2147483648"];
    std::snprintf(digits, sizeof digits, "%d", value);
    return SYS_ConfigUpdateString(node, key, digits);
}
