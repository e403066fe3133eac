// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes (base's TempDirectory, made where
// the tests want it), read-only directories inside it too, as an extracted
// tree holds. Throws std::runtime_error when it cannot be made.
#pragma once

#include <filesystem>

#include "base/temp_directory.h"

namespace test_support {

class TempDir {
public:
    TempDir();
    // In `parent` instead.
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path() / name; }

private:
    base::TempDirectory dir_;
};

}  // namespace test_support
