#include "platform_core/web_policy.h"

#include "base/url.h"
#include "config/acl.h"

namespace platform::policy {
namespace {

bool is_web_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https";
}

}  // namespace

std::string origin_of(std::string_view url)
{
    auto parsed = base::Url::parse(url);
    if (!parsed)
        return "null";
    if (parsed->scheme() == config::local_content_scheme && parsed->hostname() == config::local_content_host)
        return std::string(config::local_content_address);
    return parsed->origin();
}

Navigation decide_request(std::string_view target)
{
    auto parsed = base::Url::parse(target);
    if (!parsed)
        return Navigation::Refuse;
    const auto scheme = parsed->scheme();
    // about: (blank and srcdoc frames), data: and blob: documents are the
    // page's own making; file: and the schemes of other programs are not web
    // content, and handing them on would let a page start those programs.
    if (is_web_scheme(scheme) || scheme == config::local_content_scheme || scheme == "about" || scheme == "data" ||
        scheme == "blob")
        return Navigation::Load;
    return Navigation::Refuse;
}

Navigation decide_top_level(std::string_view target, std::string_view own_origin)
{
    auto parsed = base::Url::parse(target);
    if (!parsed)
        return Navigation::Refuse;
    const std::string origin = origin_of(target);
    if ((origin != "null" && origin == own_origin) || origin == config::local_content_address)
        return Navigation::Load;
    // The window has no address bar and keeps its title: another site shown in
    // it would pass for the application.
    if (is_web_scheme(parsed->scheme()))
        return Navigation::OpenInBrowser;
    return Navigation::Refuse;
}

Navigation decide_new_window(std::string_view target, std::string_view own_origin)
{
    auto parsed = base::Url::parse(target);
    if (!parsed || !is_web_scheme(parsed->scheme()))
        return Navigation::Refuse;
    // An address of the window's own origin in the browser would carry the
    // application's pages, and perhaps its token, out of the window.
    if (origin_of(target) == own_origin)
        return Navigation::Refuse;
    return Navigation::OpenInBrowser;
}

Download decide_download(std::string_view source, std::string_view own_origin)
{
    const std::string origin = origin_of(source);
    return origin != "null" && origin == own_origin ? Download::Ask : Download::Cancel;
}

Authentication decide_authentication(std::string_view request_origin, std::string_view own_origin, bool for_proxy)
{
    if (for_proxy || request_origin == "null" || request_origin != own_origin)
        return Authentication::Cancel;
    return Authentication::Ask;
}

}  // namespace platform::policy
