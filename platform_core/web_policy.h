// What a page in a window may do with the window: where its top-level
// navigation may go, what becomes of new-window requests and of downloads.
// Pure decisions on URLs and origins; platform/web_policy_webkit.cpp applies
// them to WebKit's signals.
#pragma once

#include <string>
#include <string_view>

namespace platform::policy {

// A window belongs to the origin of the page it was opened on: the serialised
// origin of an http or https URL, the local-content address for local content,
// and "null", which matches nothing, for anything else.
std::string origin_of(std::string_view url);

enum class Navigation {
    Load,           // in the window
    OpenInBrowser,  // in the user's default browser; the window stays where it is
    Refuse,         // nowhere; the window stays where it is
};

// A frame of the window is about to request `target` (other than by a link the
// user follows, which is judged by decide_top_level at once). WebKit does not
// tell the top frame from a sub-frame here, so only the schemes are judged:
// those of web content proceed, and the top frame's origin is judged by
// decide_top_level once its response is there.
Navigation decide_request(std::string_view target);

// The window's top-level document would come from `target`: the window's own
// origin and local content load; another http or https address goes to the
// browser; anything else is refused.
Navigation decide_top_level(std::string_view target, std::string_view own_origin);

// The page asks for a new window on `target`: the window shell opens no other
// windows for pages; an http or https address of another origin goes to the
// browser, and everything else is refused.
Navigation decide_new_window(std::string_view target, std::string_view own_origin);

enum class Download {
    Ask,  // through a save dialog that asks before it replaces a file
    Cancel,
};

// A download whose bytes come from `source` (after redirects), for a window of
// `own_origin`: only the window's own origin may save files.
Download decide_download(std::string_view source, std::string_view own_origin);

enum class Authentication {
    Ask,     // WebKit's own login dialog, in the window
    Cancel,  // no dialog: the request goes on without credentials
};

// A request of the window asks for a login (an answer 401 or 407). Only the
// window's own origin may ask: WebKit shows its dialog over the window, under
// the window's title, so another site (or a proxy) asking would pass for the
// application asking. `request_origin` is the serialised origin of the server
// that asks; `for_proxy` is set when a proxy asks.
Authentication decide_authentication(std::string_view request_origin, std::string_view own_origin, bool for_proxy);

}  // namespace platform::policy
