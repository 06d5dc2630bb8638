#pragma once

#include "Platform/File.h"

#include <memory>
#include <string>

#include <dirent.h>

namespace torvik {

/// The longest line, without its line end, that holds a setting. A longer one is no setting, even
/// in part: the searches skip it and an update writes it back as it was.
constexpr std::size_t kMaxConfigLineLength = 1023;

struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};

using Folder = std::unique_ptr<DIR, FolderCloser>;

} // namespace torvik

struct SysConfigHandle {
    torvik::File values;   ///< Never null in an open node.
    std::string path;      ///< Of the value file.
    torvik::Folder folder; ///< Null when the node is a plain file.
};
