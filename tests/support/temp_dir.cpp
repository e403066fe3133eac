#include "tests/support/temp_dir.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

base::TempDirectory make(const std::filesystem::path& parent)
{
    auto made = base::TempDirectory::make(parent, "tvx-test-");
    if (!made)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(made.error()));
    return std::move(*made);
}

}  // namespace

TempDir::TempDir() : dir_(make(std::filesystem::temp_directory_path())) {}

TempDir::TempDir(const std::filesystem::path& parent) : dir_(make(parent)) {}

}  // namespace test_support
