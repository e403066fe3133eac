#include "base/temp_directory.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace base {

std::expected<TempDirectory, int> TempDirectory::make(const std::filesystem::path& location, std::string_view prefix)
{
    std::string pattern = (location / prefix).string();
    pattern += "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(errno);
    return TempDirectory(std::filesystem::path(pattern));
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_)
{
    other.path_.clear();
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        keep_ = other.keep_;
        other.path_.clear();
    }
    return *this;
}

TempDirectory::~TempDirectory()
{
    remove();
}

void TempDirectory::remove()
{
    if (path_.empty() || keep_)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace base
