// Writes the image's tree below a directory. Every entry is created relative to
// a descriptor of its parent, opened without following links, so that nothing a
// crafted image or an existing tree holds can make a write land outside.
#pragma once

#include <optional>
#include <string>

#include "packaging/appimage/error.h"

struct sqfs;

namespace appimage {

enum class Listing { Quiet, PrintNames };

struct ExtractOptions {
    std::optional<std::string> pattern;  // fnmatch() pattern on the entry's path; all entries when empty
    Listing listing = Listing::Quiet;
    std::string shown_root;  // prefix of the printed names
    // A name the image may not hold at its root, because the destination
    // keeps a file of its own there (the cache's mark of a complete entry).
    std::optional<std::string> reserved_root_name;
};

// `root_fd` is the destination directory; it takes the mode of the image's root.
// Runs in a child process (see the .cpp for why).
Result<> extract_tree(sqfs* fs, int root_fd, const ExtractOptions& options);

// Flushes every file and directory of the tree below `root_fd` (the root
// itself last) to disk: what makes a tree written without flushing durable.
// Symbolic links are not followed; they live in their directory's entries.
Result<> sync_tree(int root_fd, const std::string& shown_root);

// Removes `name` below `parent_fd` with all it holds, making read-only
// directories writable on the way; a missing entry is no error.
Result<> remove_tree(int parent_fd, const std::string& name);

}  // namespace appimage
