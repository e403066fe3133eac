// The window shell on GTK 3 and WebKitGTK 4.1: application builder, plug-in
// services, set-up hook, run events, managed state, path resolution, exit and
// restart. GTK and WebKit appear only below platform/.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "config/context.h"
#include "platform_core/tasks.h"

namespace platform {

class App;

// What the process looked like when it started, recorded by a static
// initializer before main() runs.
struct ProcessStart {
    std::optional<std::filesystem::path> executable;  // canonical path
    std::vector<std::string> args;                    // argv, program name first
    std::optional<std::string> appimage;              // "APPIMAGE" (non-empty valid text only)
    std::optional<std::string> appdir;                // "APPDIR" (non-empty valid text only)
    // The one rule for the update's installation and the relaunch: "APPIMAGE"
    // when this is an AppImage build running from below "APPDIR", else the
    // executable (see resolve_installation_path).
    std::optional<std::filesystem::path> installation_path() const;
};
const ProcessStart& process_start();

// A plug-in service: answers the commands of one name ("dialog", "process"...).
class Service {
public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    // Called when the application is built; an error ends start-up.
    virtual std::expected<void, std::string> on_build(const config::AppContext&) { return {}; }
    // Answers one admitted command; the error text goes back to the page.
    virtual std::expected<nlohmann::json, std::string> invoke(App&, std::string_view command,
                                                              const nlohmann::json& args) = 0;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit } kind;
    // ExitRequested only: the requested code, 0 when the last window closed.
    int exit_code = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunCallback = std::function<void(App&, const RunEvent&)>;

// A cheap, copyable handle; safe to move to another thread. Everything that
// touches GTK is marshalled to the main thread inside.
class App {
public:
    const config::AppContext& context() const;

    // Managed state, one value per type, reachable from every handle. A second
    // value of a type is ignored: the first stays, so a pointer from state<T>()
    // stays valid for the process's life. state<T>() is null when absent.
    template <typename T>
    void manage(T value)
    {
        manage_any(typeid(T), std::make_shared<T>(std::move(value)));
    }
    template <typename T>
    T* state() const
    {
        return static_cast<T*>(state_any(typeid(T)));
    }

    template <typename S>
    S* service() const
    {
        return dynamic_cast<S*>(service_by_name(S::service_name));
    }
    Service* service_by_name(std::string_view name) const;

    std::expected<std::filesystem::path, std::string> resource_dir() const;
    std::expected<std::filesystem::path, std::string> app_data_dir() const;

    // Ask the event loop to exit; false when the loop is gone. Any thread.
    bool request_exit(int code);
    // Mark for relaunch of the installation path after exit. Any thread.
    void request_restart();
    // The window shell's clean-up before exit (idempotent). While the loop
    // runs it leaves the application alone. Once the loop has ended, the main
    // thread tears the windows down; any other thread waits until the main
    // thread has delivered the exit event and done so.
    void cleanup_before_exit();
    // Relaunch the installation path with our arguments, then exit(0).
    [[noreturn]] void relaunch_and_exit();
    // End the process with `status`, or relaunch (status 0) when a restart
    // has been asked for by then, unless another thread is already ending it
    // (then this one waits for the end).
    [[noreturn]] void exit_process(int status);
    // Whether the caller runs on the thread that runs the event loop.
    bool on_main_thread() const;

    struct State;
    explicit App(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    void manage_any(std::type_index, std::shared_ptr<void>);
    void* state_any(std::type_index) const;
    std::shared_ptr<State> state_;
    friend class Application;
    friend class WindowBuilder;
};

class Application {
public:
    App handle() const;
    [[noreturn]] void run(RunCallback callback);

    struct Impl;
    explicit Application(std::shared_ptr<App::State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<App::State> state_;
};

class Builder {
public:
    Builder& plugin(std::unique_ptr<Service> service);
    Builder& setup(SetupHook hook);
    std::expected<Application, std::string> build(config::AppContext context) &&;

private:
    std::vector<std::unique_ptr<Service>> services_;
    SetupHook setup_;
};

// Windows: one web view each, on an external URL or on local content.
class WindowBuilder {
public:
    WindowBuilder(App& app, std::string label, std::string url);
    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(int width, int height);
    std::expected<void, std::string> build();

private:
    App app_;
    std::string label_, url_, title_;
    int width_ = 800, height_ = 600;
};

// GTK is set up on first need: by prewarm_webview, the first window, or at
// the latest when the set-up hook has returned, so that a hook can start slow
// work of its own (a server) before GTK's own start. A hook that shows a
// dialog or calls GTK itself before its first window calls this first. Main
// thread only; the error when GTK cannot start (no display).
std::expected<void, std::string> ensure_gtk(App& app);

// Starts WebKit's web and network processes early: sets GTK up, creates the
// web view for the window `label` and loads about:blank, so that the
// processes start while the caller waits (for example for a server, with
// serve_loop_while). A later WindowBuilder with the same label takes this web view
// over. Main thread only (elsewhere it does nothing); shows nothing. The
// error when GTK cannot start.
std::expected<void, std::string> prewarm_webview(App& app, std::string label);

// Serves the event loop until the web view that prewarm_webview made for
// `label` has its web process up (its blank page committed), at most for
// `limit`: a load given to it from then on is acted on at once. Main thread;
// does nothing without such a view.
void await_prewarmed_webview(App& app, const std::string& label, std::chrono::milliseconds limit);

// Runs `work` on a thread of its own while the calling (main) thread serves
// the event loop, and returns its result once it is done: a set-up hook that
// waits (for its server) lets what the loop drives meanwhile go on, such as
// the start of WebKit's processes that prewarm_webview began. Nothing is
// shown by it. Off the main thread it simply calls `work`.
bool serve_loop_while(App& app, std::function<bool()> work);

// Opens a URL outside the application, in the user's default browser: the
// window shell's way out for links that leave a window's origin. Tests put a
// recorder in its place. Main thread; it replaces the default launcher.
using UriLauncher = std::function<void(const std::string& uri)>;
void set_uri_launcher(App& app, UriLauncher launcher);

}  // namespace platform
