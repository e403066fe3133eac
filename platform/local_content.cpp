#include "platform/local_content.h"

#include <cstring>

#include "platform/web_policy_webkit.h"

namespace platform {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* message)
{
    GErrorOwned error(g_error_new_literal(G_IO_ERROR, code, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_local_content(WebKitURISchemeRequest* request, gpointer data)
{
    auto& state = *static_cast<App::State*>(data);
    auto uri = GRef<GUri>::adopt(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri)
        return finish_with_error(request, G_IO_ERROR_INVALID_ARGUMENT, "malformed local-content URL");
    const char* host = g_uri_get_host(uri.get());
    const bool ours = host && std::strcmp(host, local_host) == 0;
    // The path stays percent-encoded here: the asset lookup decodes it itself.
    const std::string path = g_uri_get_path(uri.get());
    if (!ours)
        return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "unknown local-content host");

    auto asset = state.context.assets.lookup(path);
    if (!asset)
        return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such asset");

    const auto length = static_cast<gint64>(asset->bytes.size());
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    auto body = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));

    auto response = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

GRef<WebKitWebContext> make_web_context(App::State& state)
{
    // One explicit context for every web view of the application instead of
    // WebKit's implicit default: the local-content scheme and the TLS policy
    // are settings of a context, and a view created on another context would
    // silently have neither.
    //
    // Ephemeral: cookies, storage, caches and service-worker registrations live
    // in memory and end with the process. The page's origin changes with the
    // server's port at every start, so nothing kept on disk would ever serve
    // the next start; but a registration made by whoever held a port once
    // would intercept the real page when that port comes round again.
    auto context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());

    // A certificate that does not verify ends the load; nobody is asked to
    // accept it.
    webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context.get()),
                                                      WEBKIT_TLS_ERRORS_POLICY_FAIL);

    // The embedded front end is served under its own scheme rather than from
    // files on disk, so that it is exactly what was compiled in. It counts as
    // a secure origin, like the https content it stands in for.
    webkit_web_context_register_uri_scheme(context.get(), local_scheme, serve_local_content, &state, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                          local_scheme);
    // No page saves a file unless the policy lets it and the user says where.
    watch_downloads(context.get());
    return context;
}

std::expected<std::string, std::string> window_url(std::string_view url)
{
    const std::string text(url);
    const char* scheme = g_uri_peek_scheme(text.c_str());  // interned, lower case
    if (!scheme) {
        // A relative path names local content.
        std::string path = text;
        while (!path.empty() && path.front() == '/')
            path.erase(0, 1);
        return std::string(local_scheme) + "://" + local_host + "/" + path;
    }
    const std::string s(scheme);
    if (s == "http" || s == "https" || s == local_scheme || text == "about:blank")
        return text;
    return std::unexpected("unsupported URL for a window: " + text);
}

}  // namespace platform
