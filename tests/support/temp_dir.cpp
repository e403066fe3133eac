#include "tests/support/temp_dir.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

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

// A directory without write permission would keep its entries from removal:
// each one is made writable for its owner first, then base removes the tree.
TempDir::~TempDir()
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path(), ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
}

}  // namespace test_support
