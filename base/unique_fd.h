// Owned file descriptors: one that is closed when dropped, and the two ends of
// a new pipe, both close-on-exec so that no child started meanwhile keeps one.
#pragma once

#include <expected>

namespace base {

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

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// pipe2 with O_CLOEXEC; the errno value of the failure otherwise.
std::expected<Pipe, int> make_pipe();

}  // namespace base
