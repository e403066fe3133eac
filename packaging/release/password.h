// The secret key's password: asked for on the controlling terminal without
// echo, or read from a file descriptor that a script hands over.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace release {

// Holds the password in one buffer that is never reallocated and is wiped
// when it goes, so that no copy of it stays behind in freed memory.
class Password {
public:
    Password();
    ~Password();
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    Password(Password&& other) noexcept;
    Password& operator=(Password&&) = delete;

    std::string_view text() const { return {buffer_.data(), length_}; }
    // False once the buffer is full.
    bool append(char c);

private:
    std::string buffer_;
    std::size_t length_ = 0;
};

// Everything up to the first line feed or the end of the input, without a
// trailing carriage return.
std::expected<Password, std::string> read_password_from_fd(int fd);

// Prints `prompt` on the controlling terminal, reads one line with echo off
// and restores the terminal.
std::expected<Password, std::string> ask_password_on_terminal(std::string_view prompt);

}  // namespace release
