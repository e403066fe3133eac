// The AppImage inside a .AppImage.tar.gz package. The entry that counts is the
// first regular file whose name has the AppImage extension; directories, links
// and devices of that name, hard links and every other entry are passed over.
// The installer unpacks that entry and the release tool checks its form, so
// both find it here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

struct archive;
struct archive_entry;

namespace update {

// A gzip stream's first three bytes: the magic and the deflate method.
bool is_gzip(std::span<const std::uint8_t> bytes);

enum class ArchiveWalk {
    Taken,       // the AppImage entry was found and handed over
    NoEntry,     // the archive holds none, or cannot be read as far as one
    OutOfMemory  // the archive reader could not be made
};

// `reader` stands at the start of the entry's data.
using TakeEntry = std::function<void(archive* reader, archive_entry* entry)>;

// Reads the gzip-compressed tar archive in `bytes` up to the AppImage entry
// and calls `take` once, with the reader positioned there.
ArchiveWalk take_appimage_entry(std::span<const std::uint8_t> bytes, const TakeEntry& take);

}  // namespace update
