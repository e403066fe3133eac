#include "tests/support/temp_dir.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

base::TempDirectory make()
{
    auto made = base::TempDirectory::make(std::filesystem::temp_directory_path(), "tvx-test-");
    if (!made)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(made.error()));
    return std::move(*made);
}

}  // namespace

TempDir::TempDir() : dir_(make()) {}

}  // namespace test_support
