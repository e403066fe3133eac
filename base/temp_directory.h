// A directory made with a unique name (mode 0700) and removed with all it holds
// when this object goes, unless kept. Where it is made is the caller's choice:
// the update's trusted locations are decided in update/, not here.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace base {

class TempDirectory {
public:
    // "`location`/`prefix`XXXXXX"; the errno value of the failed mkdtemp on failure.
    static std::expected<TempDirectory, int> make(const std::filesystem::path& location, std::string_view prefix);

    TempDirectory(TempDirectory&& other) noexcept;
    TempDirectory& operator=(TempDirectory&& other) noexcept;
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory();

    const std::filesystem::path& path() const { return path_; }
    // Leaves the directory on disk, for when it holds something that must not be lost.
    void keep() { keep_ = true; }

private:
    explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
    bool keep_ = false;
};

}  // namespace base
