#include "packaging/release/password.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace release {
namespace {

// Longer than any password a person types or a vault hands out.
constexpr std::size_t max_password_length = 4096;

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line byte by byte, so that nothing after it is consumed from a
// descriptor that the caller may go on using.
std::expected<Password, std::string> read_line(int fd, std::string_view source)
{
    Password password;
    // A carriage return counts only when it is not the last character.
    bool pending_cr = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected("cannot read the password from " + std::string(source) + ": " +
                                   base::errno_text(errno));
        if (n == 0 || c == '\n')
            break;
        const bool appended = (!pending_cr || password.append('\r')) && (c == '\r' || password.append(c));
        if (!appended)
            return std::unexpected("the password from " + std::string(source) + " is longer than " +
                                   std::to_string(max_password_length) + " bytes");
        pending_cr = c == '\r';
    }
    return password;
}

// While echo is off, the terminal's settings from before and its descriptor,
// for the signal handler: a person who gives up with Ctrl-C must get their
// echo back. Only one prompt is ever open at a time.
termios prompt_saved{};
volatile sig_atomic_t prompt_fd = -1;
constexpr int restoring_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void restore_and_reraise(int signal)
{
    // Both calls are async-signal-safe; the default action then ends us as
    // the signal would have.
    if (prompt_fd >= 0)
        ::tcsetattr(prompt_fd, TCSAFLUSH, &prompt_saved);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Installs the handler for the prompt's duration and puts the old ones back.
class RestoreOnSignal {
public:
    RestoreOnSignal(int fd, const termios& saved)
    {
        prompt_saved = saved;
        prompt_fd = fd;
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(restoring_signals); ++i)
            ::sigaction(restoring_signals[i], &action, &previous_[i]);
    }
    ~RestoreOnSignal()
    {
        for (std::size_t i = 0; i < std::size(restoring_signals); ++i)
            ::sigaction(restoring_signals[i], &previous_[i], nullptr);
        prompt_fd = -1;
    }
    RestoreOnSignal(const RestoreOnSignal&) = delete;
    RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

private:
    struct sigaction previous_[std::size(restoring_signals)]{};
};

}  // namespace

Password::Password() : buffer_(max_password_length, '\0') {}

Password::~Password()
{
    sodium_memzero(buffer_.data(), buffer_.size());
}

Password::Password(Password&& other) noexcept : buffer_(std::move(other.buffer_)), length_(other.length_)
{
    // A moved std::string hands over its heap buffer, which is the only copy.
    other.length_ = 0;
}

bool Password::append(char c)
{
    if (length_ == buffer_.size())
        return false;
    buffer_[length_++] = c;
    return true;
}

std::expected<Password, std::string> read_password_from_fd(int fd)
{
    return read_line(fd, "descriptor " + std::to_string(fd));
}

std::expected<Password, std::string> ask_password_on_terminal(std::string_view prompt)
{
    base::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty)
        return std::unexpected(std::string("the secret key needs its password and there is no terminal to ask on (") +
                               base::errno_text(errno) + "); give it with --password-fd");
    termios saved{};
    if (::tcgetattr(tty.get(), &saved) != 0)
        return std::unexpected(base::errno_text("cannot read the terminal's settings", errno));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (!write_all(tty.get(), prompt))
        return std::unexpected(base::errno_text("cannot write to the terminal", errno));
    RestoreOnSignal restore(tty.get(), saved);
    if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0)
        return std::unexpected(base::errno_text("cannot turn the terminal's echo off", errno));
    auto password = read_line(tty.get(), "the terminal");
    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    return password;
}

}  // namespace release
