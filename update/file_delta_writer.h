// Writing the file-delta section of a block map (update/file_delta.h), for the
// release tool: it needs the zstd encoder at its highest levels and the Brotli
// encoder, neither of which the shell needs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "update/file_delta.h"

namespace update {

// A regular file of the new image that the previous image holds at the same
// path with other content.
struct ChangedFile {
    std::span<const std::uint8_t> reference;  // the old file's content its blocks hold
    std::vector<DeltaReferenceBlock> reference_blocks;
    std::span<const std::uint8_t> content;            // the new file's
    std::vector<DeltaReferenceBlock> content_blocks;  // its blocks in the new package, in order
};

struct FileDeltaReport {
    std::size_t files = 0;            // files with a patch
    std::size_t blocks = 0;           // blocks the section rebuilds
    std::size_t blocks_left = 0;      // blocks of changed files it does not
    std::size_t files_too_large = 0;  // changed files beyond a shell's limits
    std::uint64_t block_bytes = 0;    // stored bytes of the blocks it rebuilds
    std::uint64_t patch_bytes = 0;
};

// The section for `files`, whose blocks were stored by a builder that
// compressed with zstd at `level` in blocks of `block_size`. Only blocks that
// this build compresses to the very bytes `new_package` holds are listed, and
// only files whose patch is shorter than the blocks it rebuilds and that a
// shell with the previous package (of `previous_size` bytes) installed takes
// within its limits (DeltaLimits). Empty when no file is worth it.
std::vector<std::uint8_t> encode_file_delta(std::span<const ChangedFile> files,
                                            std::span<const std::uint8_t> new_package, std::uint64_t previous_size,
                                            int level, std::uint32_t block_size, FileDeltaReport* report = nullptr);

// The section of `recipe` as it is, for the tests that take one apart.
std::vector<std::uint8_t> encode_file_delta_section(const DeltaRecipe& recipe);

}  // namespace update
