// The application: builder, event loop with its run events, managed state,
// exit and restart.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/environment.h"
#include "platform/app_state.h"
#include "platform/bridge.h"
#include "platform/color_scheme.h"
#include "platform/core_services.h"
#include "platform/relaunch.h"
#include "platform/startup_marks.h"
#include "platform_core/paths.h"
#include "platform_core/rendering.h"

namespace platform {

namespace {

std::atomic<std::thread::id> main_thread_id{};

[[noreturn]] void end_process(int status)
{
    // No static destructors: worker threads may still be running (one can be
    // blocked on a dialog for ever), and tearing down what they use under
    // them would turn a clean exit into a crash.
    std::fflush(nullptr);
    std::_Exit(status);
}

// GTK's start is the last step of building the window shell, put off until
// the loop runs so that the set-up hook can start slow work first; its
// failure is reported as a failed build.
[[noreturn]] void fail_without_display(const std::string& error)
{
    std::fprintf(stderr, "error while building the desktop shell: %s\n", error.c_str());
    end_process(101);
}

// Whether the environment names any display for GTK to open. Without one,
// the application cannot be built: nothing could be shown.
bool names_a_display()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (base::env_value(name))
            return true;
    return false;
}

// The end of the process, on whichever thread gets there first: the main
// thread after the loop, or a thread whose restart or exit came when the loop
// was gone. The choice between relaunching and simply ending is made under
// the end lock, which is never released, and the restart mark is set under
// it too: a restart asked for before the choice is carried out, even when it
// comes while the main thread is already on its way out with the loop's
// status; nobody ends the process under a relaunch that is being started, and
// nobody relaunches twice (a second thread waits here for the end).
[[noreturn]] void finish(App::State& state, int status)
{
    if (state.before_end)
        state.before_end();
    state.end_mutex.lock();
    if (state.restart_requested) {
        spawn_installation(process_start());
        end_process(0);
    }
    end_process(status);
}

// Quits the loop with `status`, telling the callback first. Main thread.
void begin_exit(App::State& state, int requested_code, int status)
{
    if (state.exiting)
        return;
    state.exiting = true;
    state.exit_status = status;
    deliver(state, {.kind = RunEvent::Kind::ExitRequested, .exit_code = requested_code});
    main_loop().quit();
}

}  // namespace

struct Application::Impl {
    static App::State& of(App& app) { return *app.state_; }

    // First dispatch of the loop: windows of the configuration (it declares
    // none), the set-up hook once, then Ready.
    static gboolean on_loop_start(gpointer data)
    {
        auto& state = *static_cast<App::State*>(data);
        App app(state.self.lock());
        if (state.setup) {
            auto hook = std::exchange(state.setup, nullptr);
            auto outcome = hook(app);
            if (!outcome) {
                // A display that cannot be opened is the reason, whatever the
                // hook stumbled on first (a missing resource directory, say):
                // nothing could have been shown anyway.
                if (auto gtk = ensure_gtk(state); !gtk)
                    fail_without_display(gtk.error());
                std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                             outcome.error().c_str());
                end_process(101);
            }
        }
        // A hook that made no window has left GTK alone so far; the loop
        // serves GTK from here on.
        if (auto gtk = ensure_gtk(state); !gtk)
            fail_without_display(gtk.error());
        deliver(state, {.kind = RunEvent::Kind::Ready});
        return G_SOURCE_REMOVE;
    }
};

bool is_main_thread()
{
    return main_thread_id.load() == std::this_thread::get_id();
}

App::State& state_of(App& app)
{
    return Application::Impl::of(app);
}

void deliver(App::State& state, const RunEvent& event)
{
    if (!state.callback)
        return;
    App app(state.self.lock());
    state.callback(app, event);
}

void window_destroyed(App::State& state, const std::string& label)
{
    state.windows.erase(label);
    if (state.windows.empty() && main_loop().running())
        begin_exit(state, 0, 0);
}

std::expected<void, std::string> ensure_gtk(App::State& state)
{
    if (state.gtk_started)
        return state.gtk_error.empty() ? std::expected<void, std::string>{} : std::unexpected(state.gtk_error);
    state.gtk_started = true;
    mark_startup("gtk-init");
    // Before GTK's threads start: the choice is told to WebKit through the
    // environment.
    gpu_rendering();
    if (!gtk_init_check(nullptr, nullptr)) {
        state.gtk_error = "cannot open the display (is DISPLAY set?)";
        return std::unexpected(state.gtk_error);
    }
    gdk_set_program_class(state.context.identifier().c_str());

    const auto& icon = state.context.default_window_icon;
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
        // The pixels are static data of the executable: the pixbuf borrows them.
        state.default_icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
            static_cast<int>(icon.width * 4), nullptr, nullptr));
        gtk_window_set_default_icon(state.default_icon.get());
    }

    // The portal's answer comes whenever it comes; asking for it can wait
    // until the loop runs, after the work that starts WebKit's processes.
    post_to_main(follow_color_scheme);
    return {};
}

std::expected<void, std::string> ensure_gtk(App& app)
{
    if (!app.on_main_thread())
        return std::unexpected(std::string("GTK is set up only on the main thread"));
    return ensure_gtk(state_of(app));
}

bool serve_loop_while(App& app, std::function<bool()> work)
{
    if (!app.on_main_thread())
        return work();
    GMainContext* context = g_main_context_default();
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
        result = work();
        done.store(true, std::memory_order_release);
        // Ends the iteration under way, or makes the next one return at once.
        g_main_context_wakeup(context);
    });
    while (!done.load(std::memory_order_acquire))
        g_main_context_iteration(context, TRUE);
    worker.join();
    return result;
}

// ---- App ----

const config::AppContext& App::context() const
{
    return state_->context;
}

void App::manage_any(std::type_index type, std::shared_ptr<void> value)
{
    std::lock_guard lock(state_->managed_mutex);
    state_->managed.try_emplace(type, std::move(value));
}

void* App::state_any(std::type_index type) const
{
    std::lock_guard lock(state_->managed_mutex);
    auto it = state_->managed.find(type);
    return it == state_->managed.end() ? nullptr : it->second.get();
}

Service* App::service_by_name(std::string_view name) const
{
    for (const auto& service : state_->services)
        if (service->name() == name)
            return service.get();
    return nullptr;
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const
{
    const auto& start = process_start();
    return resolve_resource_dir({.executable = start.executable,
                                 .product_name = state_->context.config.identity.product_name,
                                 .appdir = start.appdir});
}

std::expected<std::filesystem::path, std::string> App::app_data_dir() const
{
    return resolve_app_data_dir(base::env_value("XDG_DATA_HOME"), base::home_directory(), state_->context.identifier());
}

bool App::request_exit(int code)
{
    // The exit is carried out by the loop itself, on the main thread, even
    // when the request comes from there: a post never runs in place. Once the
    // loop has ended the request is refused.
    return main_loop().post([state = state_.get(), code] { begin_exit(*state, code, code); });
}

void App::request_restart()
{
    std::lock_guard lock(state_->end_mutex);
    state_->restart_requested = true;
}

void App::cleanup_before_exit()
{
    // While the loop runs (an update step about to replace the installation)
    // the running application is left alone: closing the last window would
    // end it early.
    if (!main_loop().ended())
        return;
    if (!is_main_thread()) {
        // The loop is over, so the main thread is on its way out: it delivers
        // the exit event, which stops the runtime server, and tears the windows
        // down, which GTK and WebKit allow on that thread alone. Waiting for
        // it here is this thread's clean-up, and it means that nothing started
        // after it can overlap with the old server.
        std::unique_lock lock(state_->exit_mutex);
        state_->exit_done_changed.wait(lock, [&] { return state_->exit_done; });
        return;
    }
    if (!state_->cleaned_up.exchange(true)) {
        // Closing the windows lets WebKit end its web processes in order, and
        // the old window is gone from the screen before a relaunched one appears.
        auto windows = std::exchange(state_->windows, {});
        for (auto& [label, window] : windows)
            gtk_widget_destroy(window);
        state_->prewarmed.clear();
        if (GdkDisplay* display = gdk_display_get_default())
            gdk_display_flush(display);
    }
    std::lock_guard lock(state_->exit_mutex);
    state_->exit_done = true;
    state_->exit_done_changed.notify_all();
}

void App::relaunch_and_exit()
{
    request_restart();
    finish(*state_, 0);
}

void App::exit_process(int status)
{
    finish(*state_, status);
}

bool App::on_main_thread() const
{
    return is_main_thread();
}

// ---- Application ----

App Application::handle() const
{
    return App(state_);
}

void Application::run(RunCallback callback)
{
    auto& state = *state_;
    state.callback = std::move(callback);
    g_idle_add_full(G_PRIORITY_HIGH, &Impl::on_loop_start, &state, nullptr);
    main_loop().run();

    App app(state_);
    deliver(state, {.kind = RunEvent::Kind::Exit});
    app.cleanup_before_exit();
    // Relaunches instead when a restart has been asked for, up to the last moment.
    app.exit_process(state.exit_status);
}

// ---- Builder ----

Builder& Builder::plugin(std::unique_ptr<Service> service)
{
    services_.push_back(std::move(service));
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    setup_ = std::move(hook);
    return *this;
}

std::expected<Application, std::string> Builder::build(config::AppContext context) &&
{
    // Checked before anything starts: the set-up hook, which starts the
    // runtime server with the user's data directory, must not run for a
    // start that can show nothing.
    if (!names_a_display())
        return std::unexpected(std::string("cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
    for (const auto& service : services_) {
        if (auto built = service->on_build(context); !built)
            return std::unexpected(std::string(service->name()) + ": " + built.error());
    }

    // The program name becomes the window class (WM_CLASS), which desktops
    // match against the installed .desktop file. There is deliberately no
    // GApplication: a second start runs on its own instead of being handed to
    // the first instance over D-Bus.
    g_set_prgname(context.identifier().c_str());
    main_thread_id = std::this_thread::get_id();

    // The window shell's own services, unless the application brought its own
    // service of the same name.
    std::vector<CoreService*> core_services;
    for (auto& core : make_core_services()) {
        const bool taken = std::any_of(services_.begin(), services_.end(),
                                       [&](const auto& service) { return service->name() == core->name(); });
        if (taken)
            continue;
        core_services.push_back(core.get());
        services_.push_back(std::move(core));
    }
    auto key = bridge::make_key();
    if (!key)
        return std::unexpected("cannot make the command bridge's key: " + key.error());

    auto state = std::make_shared<App::State>();
    state->bridge_key = std::move(*key);
    state->context = std::move(context);
    state->services = std::move(services_);
    state->core_services = std::move(core_services);
    state->setup = std::move(setup_);
    state->self = state;

    return Application(std::move(state));
}

}  // namespace platform
