// The window shell's shared state behind every App handle. Private to platform/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/app.h"
#include "platform_core/glib_util.h"

namespace platform {

class CoreService;

struct App::State {
    config::AppContext context;
    std::vector<std::unique_ptr<Service>> services;  // fixed once built
    // Those of `services` that are the window shell's own, answered in place
    // by the bridge.
    std::vector<CoreService*> core_services;
    SetupHook setup;
    RunCallback callback;
    std::weak_ptr<State> self;  // for the handles passed to hooks and callbacks

    // Managed state, keyed by type. The first value of a type stays: pointers
    // handed out by state<T>() remain valid for the process's life.
    mutable std::mutex managed_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

    // The event loop itself is main_loop() (platform/glib_util.h).
    bool exiting = false;  // main thread only: ExitRequested was delivered
    int exit_status = 0;   // main thread only

    // Set under end_mutex, which the thread that ends the process takes for
    // good just before it chooses between relaunching and simply ending: a
    // restart asked for at any moment before that choice relaunches.
    std::atomic<bool> restart_requested = false;
    std::mutex end_mutex;
    // Tests only: run on the thread that ends the process, right before that
    // choice, to force what may come in between (a restart from another
    // thread while the main thread is on its way out).
    std::function<void()> before_end;
    std::atomic<bool> cleaned_up = false;
    // Set by the main thread once the loop is over, the exit event has been
    // delivered (the runtime server is stopped there) and the windows are torn
    // down. A thread that restarts after the loop waits for it.
    std::mutex exit_mutex;
    std::condition_variable exit_done_changed;
    bool exit_done = false;

    // GTK is set up on first need (ensure_gtk), once; a failure stays.
    // Main thread only.
    bool gtk_started = false;
    std::string gtk_error;

    // WebKit and the windows; main thread only.
    GRef<WebKitWebContext> web_context;
    std::map<std::string, GtkWidget*> windows;             // label -> toplevel (owned by GTK)
    std::map<std::string, GRef<WebKitWebView>> prewarmed;  // label -> not yet shown web view
    GRef<GdkPixbuf> default_icon;
    UriLauncher uri_launcher;  // empty: the desktop's default browser

    // The command bridge: the per-process key of the injected script, made
    // when the application is built, and the lock around the permission
    // tables, held for one admission query at a time.
    std::string bridge_key;
    std::mutex acl_mutex;
};

// Sets GTK up unless that happened already; the error when it cannot start.
// Main thread only.
std::expected<void, std::string> ensure_gtk(App::State& state);

// Whether the caller runs on the thread that sets GTK up and runs the loop.
bool is_main_thread();

// The process-wide state, for the signal handlers of GTK objects that only get
// a raw pointer. Set when the application is built.
App::State& state_of(App& app);

// Delivers one run event to the callback, if there is one. Main thread.
void deliver(App::State& state, const RunEvent& event);

// Called by a window's "destroy" handler: forgets the window and ends the loop
// after the last one.
void window_destroyed(App::State& state, const std::string& label);

// The window labelled `label` and its web view, or nullptr. Main thread.
GtkWidget* window_by_label(App::State& state, const std::string& label);
WebKitWebView* web_view_of(GtkWidget* window);

}  // namespace platform
