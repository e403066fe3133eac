/*
 * Runs a private accessibility bus with its registry, and reads or presses what a process shows
 * through AT-SPI. The constructor starts the bus daemon, reads the address it prints, starts the
 * registry on that address and then publishes it in this process's environment, where libatspi
 * looks for it. Each query finds the application by its process id and goes through its windows or
 * its whole tree. An empty address means that there is no usable bus, and queries then find
 * nothing.
 */
#include "tests/support/accessibility.h"

#include <atspi/atspi.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "tests/support/environment.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

constexpr const char* config = "/usr/share/defaults/at-spi2/accessibility.conf";
constexpr const char* registry = "/usr/libexec/at-spi2-registryd";
// Bounds the recursion in walk: a node at depth 40 is still visited, its children are not.
constexpr int max_depth = 40;

// A program of ours with its standard output in a pipe, into `child` (killed
// when dropped); false when it cannot be started.
bool start_reading(std::optional<Child>& child, const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& extra_env)
{
    // A failed start is reported as false, so that a machine without the program gets no bus
    // instead of an exception.
    try {
        child.emplace(ChildOptions{
            .argv = argv,
            .environment = Environment::current().apply(extra_env),
            .out = Stream::pipe(),
            .err = Stream::null(),
        });
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Returns the first line without its newline; whatever was read after it is dropped. At the end of
// the stream or after 10 s it returns what has come so far, which may be empty.
std::string read_line(int fd)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // Waiting in slices of 100 ms lets the loop check its deadline even when the child writes
        // nothing.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, std::size_t(n));
    }
    return line.substr(0, line.find('\n'));
}

// The name is a copy that the caller must free; a failed call gives null, which becomes an empty
// string.
std::string name_of(AtspiAccessible* node)
{
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

// Visits `node` and everything below it, depth first, until `visit` says stop
// (returns true).
bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visit, int depth = 0)
{
    // False here means only "not stopped": the walk goes on with the node's siblings.
    if (depth > max_depth)
        return false;
    if (visit(node))
        return true;
    const int children = atspi_accessible_get_child_count(node, nullptr);
    // A failed count is -1, so the loop does not run.
    for (int i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child)
            continue;
        // The child's reference is released before the result is looked at, so an early stop leaks
        // nothing. A visitor that keeps a node must take its own reference.
        const bool stop = walk(child, visit, depth + 1);
        g_object_unref(child);
        if (stop)
            return true;
    }
    return false;
}

// Calls `visit` with the accessible application of process `pid`, if the
// bus knows one.
void with_application(const std::string& address, pid_t pid, const std::function<void(AtspiAccessible*)>& visit)
{
    // Runs once per process, at the first query, and the result is kept. The bus address must be
    // in the environment by then.
    static const bool ready = atspi_init() >= 0;
    if (!ready || address.empty())
        return;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        // The application is borrowed for the length of the call; its reference is dropped right
        // after.
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid))
            visit(app);
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

}  // namespace

AccessibilityBus::AccessibilityBus()
{
    // Without the configuration or the registry the address stays empty, and no process is
    // started.
    if (!std::filesystem::exists(config) || !std::filesystem::exists(registry))
        return;
    // With --nofork the daemon stays our own child, so dropping bus_ ends it. The address goes to
    // descriptor 1, the pipe read next.
    if (!start_reading(bus_, {"dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"}, {}))
        return;
    address_ = read_line(bus_->output_fd());
    if (address_.empty())
        return;
    // It says so once it owns its name on the bus.
    if (!start_reading(registry_, {registry}, {{"AT_SPI_BUS_ADDRESS", address_}}) ||
        read_line(registry_->output_fd()).find("running") == std::string::npos)
        address_.clear();
    else
        ::setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
}

AccessibilityBus::~AccessibilityBus()
{
    // The registry first, then its bus.
    registry_.reset();
    bus_.reset();
}

// Texts come in tree order, from all windows of the process; empty labels are left out.
std::vector<std::string> AccessibilityBus::label_texts(pid_t pid) const
{
    std::vector<std::string> texts;
    with_application(address_, pid, [&](AtspiAccessible* app) {
        walk(app, [&](AtspiAccessible* node) {
            if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_LABEL) {
                if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
                    // An end offset of -1 means up to the end of the text.
                    if (gchar* value = atspi_text_get_text(text, 0, -1, nullptr)) {
                        if (*value)
                            texts.emplace_back(value);
                        g_free(value);
                    }
                    g_object_unref(text);
                }
            }
            // Never stops the walk, since every label is wanted.
            return false;
        });
    });
    return texts;
}

std::vector<std::string> AccessibilityBus::window_names(pid_t pid) const
{
    std::vector<std::string> names;
    with_application(address_, pid, [&](AtspiAccessible* app) {
        const int windows = atspi_accessible_get_child_count(app, nullptr);
        for (int i = 0; i < windows; ++i)
            if (AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, nullptr)) {
                names.push_back(name_of(window));
                g_object_unref(window);
            }
    });
    return names;
}

// Presses the first button called `name`, in the window titled `window` or, when that is empty, in
// any window. True only if the action was reported as done.
bool AccessibilityBus::press_button(pid_t pid, const std::string& name, const std::string& window) const
{
    bool pressed = false;
    with_application(address_, pid, [&](AtspiAccessible* app) {
        const int windows = atspi_accessible_get_child_count(app, nullptr);
        // Ends at the first successful press, so a button of the same name in a later window is
        // left alone.
        for (int i = 0; i < windows && !pressed; ++i) {
            AtspiAccessible* top = atspi_accessible_get_child_at_index(app, i, nullptr);
            if (!top)
                continue;
            if (window.empty() || name_of(top) == window)
                walk(top, [&](AtspiAccessible* node) {
                    if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_PUSH_BUTTON || name_of(node) != name)
                        return false;
                    if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
                        // Action 0 is the first one the button offers.
                        pressed = atspi_action_do_action(action, 0, nullptr);
                        g_object_unref(action);
                    }
                    // The first match ends this window's walk even when its action failed; the
                    // next window is then tried.
                    return true;
                });
            g_object_unref(top);
        }
    });
    return pressed;
}

}  // namespace test_support
