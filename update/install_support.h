// File plumbing shared by the installation paths: owned descriptors, the
// temporary directory that removes itself, complete writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace update::install_support {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);
    // Closes and reports the close's own error (a delayed write error on some
    // file systems); 0 on success, else an errno value.
    int close();

private:
    int fd_ = -1;
};

// A directory made with a unique name (mode 0700) and removed with all it holds
// when this object goes, unless kept.
class TempDirectory {
public:
    // The errno value of the failed mkdtemp on failure.
    static std::expected<TempDirectory, int> make(const std::filesystem::path& location,
                                                  std::string_view prefix);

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

// Writes all of `bytes`, retrying short writes; 0 or an errno value.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Creates a new file that must not exist yet and is not a symbolic link.
UniqueFd create_exclusive(const std::filesystem::path& path, unsigned mode);

// "`path`", the way paths appear in error texts.
std::string quoted(const std::filesystem::path& path);

}  // namespace update::install_support
