// The permission tables' queries: admission, origin classification and label
// globs. Fields (NUL-separated): command key, window label, web-view label,
// page URL, front-end address, glob pattern, label to match.
#include "config/acl.h"
#include "config/glob.h"
#include "fuzz_input.h"

namespace {

// The pattern that matches `label` literally: every ASCII byte escaped. Other
// bytes are never pattern syntax, and an ASCII byte is never part of a
// multi-byte character, so the characters stay the same.
std::string literal_pattern(std::string_view label)
{
    std::string pattern;
    for (char c : label) {
        if (static_cast<unsigned char>(c) < 0x80)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const config::Acl acl = config::make_acl();
    fuzz::Fields fields(data, size);
    std::string_view key = fields.next();
    std::string_view window = fields.next();
    std::string_view webview = fields.next();
    std::string_view page_url = fields.next();
    std::string_view frontend = fields.next();
    std::string_view pattern = fields.next();
    std::string_view label = fields.next();

    // A remote origin carries the page's URL, serialised when it parses.
    auto parsed_page = base::Url::parse(page_url);
    std::string remote_url = parsed_page ? parsed_page->href() : std::string(page_url);
    config::Origin origin = config::classify_origin(page_url);
    if (!origin.is_local())
        FUZZ_CHECK(origin.url == remote_url);
    else
        FUZZ_CHECK(parsed_page.has_value());
    if (auto frontend_url = base::Url::parse(frontend)) {
        config::Origin against = config::classify_origin(page_url, *frontend_url);
        if (!against.is_local())
            FUZZ_CHECK(against.url == remote_url);
    }
    if (auto admitted = config::admit(acl, key, window, webview, origin)) {
        FUZZ_CHECK(!admitted->empty());
        for (const config::ResolvedCommand* command : *admitted)
            FUZZ_CHECK(command != nullptr);
    }
    (void)config::admit(acl, key, window, webview, config::Origin::remote(std::string(page_url)));

    auto glob = config::Glob::compile(pattern);
    bool one_off = config::glob_match(pattern, label);
    if (glob) {
        FUZZ_CHECK(glob->matches(label) == one_off);
        FUZZ_CHECK(glob->pattern() == pattern);
    } else {
        FUZZ_CHECK(!one_off);
    }
    auto literal = config::Glob::compile(literal_pattern(label));
    FUZZ_CHECK(literal && literal->matches(label));
    FUZZ_CHECK(config::glob_match("*", label));
    return 0;
}
