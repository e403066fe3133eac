// Writing the tool's outputs (manifest, signature, block map) so that a reader
// such as an upload script never finds half of one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace release {

// Writes `bytes` to `target` through "<target>.partial", renamed over it once
// the bytes are all written; on failure the partial file is removed and the
// error names `what` ("manifest", "signature", "block map").
std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                 std::string_view what);

}  // namespace release
