// The window policy on WebKit: navigation and new-window decisions on every
// window's web view, downloads on the web context, and the browser launcher.
#include "platform/web_policy_webkit.h"

#include "platform_core/web_policy.h"

namespace platform {
namespace {

constexpr const char* origin_key = "tvx-own-origin";

std::string own_origin_of(WebKitWebView* view)
{
    const auto* origin = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), origin_key)) : nullptr;
    return origin ? origin : "null";
}

void open_in_browser(App::State& state, const std::string& uri)
{
    if (state.uri_launcher)
        return state.uri_launcher(uri);
    // Asynchronous, so that a slow desktop never holds up the window. A
    // failure has nobody to go to: the window stays as it is either way.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data)
{
    auto& state = *static_cast<App::State*>(data);
    const std::string own = own_origin_of(view);
    policy::Navigation verdict = policy::Navigation::Load;
    std::string target;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A link the user follows is judged at once as the top frame's
        // document would be, in whatever frame it is: a link to another site
        // goes to the browser without the window asking that site first.
        verdict = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
                      ? policy::decide_top_level(target, own)
                      : policy::decide_request(target);
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        verdict = policy::decide_new_window(target, own);
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Only here does WebKit tell the top frame's document from everything
        // else; sub-frames and sub-resources are the page's own business.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        target = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        verdict = policy::decide_top_level(target, own);
        break;
    }
    default: return FALSE;
    }
    if (verdict == policy::Navigation::Load)
        return FALSE;  // WebKit's own handling: load, or download what it cannot show
    webkit_policy_decision_ignore(decision);
    if (verdict == policy::Navigation::OpenInBrowser)
        open_in_browser(state, target);
    return TRUE;
}

// window.open() asks for a new view without a new-window decision first. No
// page gets a second view: the answer is always none, and an http or https
// address of another origin goes to the browser.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    auto& state = *static_cast<App::State*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (policy::decide_new_window(target, own_origin_of(view)) == policy::Navigation::OpenInBrowser)
        open_in_browser(state, target);
    return nullptr;
}

// A top-level load that fails before any response (an unreachable host) never
// reaches the response decision. WebKit would put its error page in the window;
// for an address that is not the window's own, the window stays as it is, and
// the browser gets its own try.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    auto& state = *static_cast<App::State*>(data);
    // Anything else fails as WebKit shows it: the window's own pages, and
    // whatever was refused before it was requested.
    if (policy::decide_top_level(uri ? uri : "", own_origin_of(view)) != policy::Navigation::OpenInBrowser)
        return FALSE;
    const bool decided_already = error->domain == WEBKIT_POLICY_ERROR ||
                                 g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    if (!decided_already)
        open_in_browser(state, uri);
    return TRUE;
}

// The origin of the server that asks for a login, serialised as origin_of
// does (a default port left out), so that the two compare.
std::string origin_asking(WebKitAuthenticationRequest* request)
{
    WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request);
    if (!origin)
        return "null";
    const char* scheme = webkit_security_origin_get_protocol(origin);
    const char* host = webkit_security_origin_get_host(origin);
    const guint16 port = webkit_security_origin_get_port(origin);
    std::string url = std::string(scheme ? scheme : "") + "://";
    const std::string name = host ? host : "";
    url += name.find(':') != std::string::npos && !name.starts_with('[') ? "[" + name + "]" : name;
    if (port != 0)
        url += ":" + std::to_string(port);
    webkit_security_origin_unref(origin);
    return policy::origin_of(url + "/");
}

// Another site's 401 (in a frame of the page, or where the page navigates)
// would otherwise get WebKit's login dialog over the window, under the
// window's title. Cancelled, the request goes on without credentials, as if
// the user had dismissed the dialog.
gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer)
{
    const auto verdict = policy::decide_authentication(origin_asking(request), own_origin_of(view),
                                                       webkit_authentication_request_is_for_proxy(request));
    if (verdict == policy::Authentication::Ask)
        return FALSE;
    webkit_authentication_request_cancel(request);
    return TRUE;
}

std::string file_name_for(const char* suggested)
{
    // WebKit takes the name from the server or the page; only its last part
    // is a name, and the dialog shows it for the user to change.
    std::string name = GChars(g_path_get_basename(suggested && *suggested ? suggested : "download")).get();
    if (name.empty() || name == "." || name == ".." || name == "/")
        name = "download";
    return name;
}

void ask_where_to_save(WebKitDownload* download, WebKitWebView* view, const char* suggested)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Save download", GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // A name that exists already is replaced only after the user said so.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, file_name_for(suggested).c_str());

    // The download waits, holding a reference, until the dialog is answered.
    connect_signal<void(GtkDialog*, gint)>(
        dialog, "response", [held = GRef<WebKitDownload>::retain(download)](GtkDialog* dialog, gint response) {
            WebKitDownload* download = held.get();
            GChars file(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                                                        : nullptr);
            if (file) {
                // The dialog asked before a file of that name was chosen; a
                // file that appears only after that is not replaced.
                webkit_download_set_allow_overwrite(download, g_file_test(file.get(), G_FILE_TEST_EXISTS));
                if (GChars uri(g_filename_to_uri(file.get(), nullptr, nullptr)); uri)
                    webkit_download_set_destination(download, uri.get());
                else
                    webkit_download_cancel(download);
            } else {
                webkit_download_cancel(download);
            }
            gtk_widget_destroy(GTK_WIDGET(dialog));
        });
    gtk_widget_show(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer)
{
    WebKitWebView* view = webkit_download_get_web_view(download);
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* source = response ? webkit_uri_response_get_uri(response)
                                  : webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!view || policy::decide_download(source ? source : "", own_origin_of(view)) == policy::Download::Cancel) {
        webkit_download_cancel(download);
        return TRUE;
    }
    ask_where_to_save(download, view, suggested);
    return TRUE;  // decided later, by the dialog
}

}  // namespace

void attach_window_policy(App::State& state, WebKitWebView* view, const std::string& window_url)
{
    g_object_set_data_full(G_OBJECT(view), origin_key, g_strdup(policy::origin_of(window_url).c_str()), g_free);
    if (g_object_get_data(G_OBJECT(view), "tvx-policy-attached"))
        return;
    g_object_set_data(G_OBJECT(view), "tvx-policy-attached", GINT_TO_POINTER(1));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &state);
    g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
}

void watch_downloads(WebKitWebContext* context)
{
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
                     }),
                     nullptr);
}

}  // namespace platform

void platform::set_uri_launcher(App& app, UriLauncher launcher)
{
    state_of(app).uri_launcher = std::move(launcher);
}
