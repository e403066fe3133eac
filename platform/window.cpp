// Windows: one GtkWindow holding one WebKitWebView, tracked by label.
#include "platform/bridge.h"
#include "platform/local_content.h"
#include "platform/startup_marks.h"
#include "platform/web_policy_webkit.h"
#include "platform_core/rendering.h"

namespace platform {
namespace {

constexpr const char* view_key = "tvx-web-view";

// The application's one web context, made when the first web view needs it
// rather than when the application is built: making it costs tens of
// milliseconds, which the shell can then spend while its server starts.
// Every view is created through here, so none can see the context before its
// scheme and policy are in place.
WebKitWebContext* web_context(App::State& state)
{
    if (!state.web_context)
        state.web_context = make_web_context(state);
    return state.web_context.get();
}

GRef<WebKitWebView> create_web_view(App::State& state, const std::string& label)
{
    // A content manager of its own per view: the bridge's script and message
    // handler are per view, bound to its labels.
    auto manager = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    bridge::attach(state, manager.get(), {.window = label, .webview = label});
    // Compositing on a software GL rasteriser would have the web process and
    // the window set up GL, compile its shaders and composite on the
    // processor before the first frame; WebKit's own drawing without
    // compositing shows it sooner and in less memory.
    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    if (!gpu_rendering())
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(state), "settings",
                                              settings.get(), "user-content-manager", manager.get(), nullptr));
    return GRef<WebKitWebView>::adopt(view);
}

std::expected<void, std::string> build_window(App::State& state, const std::string& label, const std::string& url,
                                              const std::string& title, int width, int height)
{
    if (auto gtk = ensure_gtk(state); !gtk)
        return std::unexpected(gtk.error());
    if (state.windows.contains(label))
        return std::unexpected("a window labelled \"" + label + "\" already exists");
    if (width <= 0 || height <= 0)
        return std::unexpected(std::string("window size must be positive"));
    auto target = window_url(url);
    if (!target)
        return std::unexpected(target.error());

    GRef<WebKitWebView> view;
    if (auto warm = state.prewarmed.find(label); warm != state.prewarmed.end()) {
        view = std::move(warm->second);
        state.prewarmed.erase(warm);
    } else {
        view = create_web_view(state, label);
    }

    // Before the first load: the page the window opens on fixes its origin.
    attach_window_policy(state, view.get(), *target);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    // The default size of a window without decorations of its own is the size
    // of its content: the web view fills it, so the page gets exactly
    // width × height logical pixels.
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view.get()));
    g_object_set_data(G_OBJECT(window), view_key, view.get());

    connect_signal<void(GtkWidget*)>(window, "destroy",
                                     [state = &state, label](GtkWidget*) { window_destroyed(*state, label); });

    state.windows.emplace(label, window);
    webkit_web_view_load_uri(view.get(), target->c_str());
    gtk_widget_show_all(window);
    return {};
}

}  // namespace

GtkWidget* window_by_label(App::State& state, const std::string& label)
{
    auto it = state.windows.find(label);
    return it == state.windows.end() ? nullptr : it->second;
}

WebKitWebView* web_view_of(GtkWidget* window)
{
    return window ? static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), view_key)) : nullptr;
}

WindowBuilder::WindowBuilder(App& app, std::string label, std::string url)
    : app_(app), label_(std::move(label)), url_(std::move(url)), title_(app.context().config.identity.product_name)
{}

WindowBuilder& WindowBuilder::title(std::string title)
{
    title_ = std::move(title);
    return *this;
}

WindowBuilder& WindowBuilder::inner_size(int width, int height)
{
    width_ = width;
    height_ = height;
    return *this;
}

std::expected<void, std::string> WindowBuilder::build()
{
    auto& state = *app_.state_;
    if (app_.on_main_thread())
        return build_window(state, label_, url_, title_, width_, height_);

    // From another thread: GTK is only touched on the main thread, so the
    // window is built there and the caller waits for the outcome.
    auto outcome =
        main_loop().call([state = app_.state_, label = label_, url = url_, title = title_, width = width_,
                          height = height_] { return build_window(*state, label, url, title, width, height); });
    if (!outcome)
        return std::unexpected(outcome.error());
    return *outcome;
}

std::expected<void, std::string> prewarm_webview(App& app, std::string label)
{
    auto& state = state_of(app);
    if (!app.on_main_thread())
        return {};
    if (auto gtk = ensure_gtk(state); !gtk)
        return std::unexpected(gtk.error());
    if (state.windows.contains(label) || state.prewarmed.contains(label))
        return {};
    auto view = create_web_view(state, label);
    // Loading anything starts WebKit's web and network processes; about:blank
    // costs nothing else.
    webkit_web_view_load_uri(view.get(), "about:blank");
    mark_startup("webkit-started");
    state.prewarmed.emplace(std::move(label), std::move(view));
    return {};
}

void await_prewarmed_webview(App& app, const std::string& label, std::chrono::milliseconds limit)
{
    auto& state = state_of(app);
    if (!app.on_main_thread())
        return;
    auto warm = state.prewarmed.find(label);
    if (warm == state.prewarmed.end())
        return;
    WebKitWebView* view = warm->second.get();
    // The blank page's commit is the web process's first word: from then on
    // it acts on a load at once.
    struct Wait {
        bool up = false;
        bool timed_out = false;
    } wait;
    const gulong handler = connect_signal<void(WebKitWebView*, WebKitLoadEvent)>(
        view, "load-changed", [&wait](WebKitWebView*, WebKitLoadEvent event) {
            if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
                wait.up = true;
        });
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) {
            static_cast<Wait*>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        &wait);
    while (!wait.up && !wait.timed_out)
        g_main_context_iteration(nullptr, TRUE);
    if (!wait.timed_out)
        g_source_remove(timer);
    g_signal_handler_disconnect(view, handler);
    mark_startup("webkit-awaited");
}

}  // namespace platform
