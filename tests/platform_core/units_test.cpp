// The window shell's display-free decisions, checked against tables: the data
// and resource directories, the window policy, the render-node check. They link
// only platform_core/, so the sanitizer builds run them too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform_core/paths.h"
#include "platform_core/rendering.h"
#include "platform_core/web_policy.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

TEST(AppDataDir, follows_xdg_data_home_then_home)
{
    struct Row {
        std::optional<std::string> xdg;
        std::optional<fs::path> home;
        std::optional<std::string> expected;  // nothing: unresolvable
    };
    const Row rows[] = {
        {"/x/data", "/home/u", "/x/data/quillmoor.tallyvox"},
        {"/x/data/", "/home/u", "/x/data/quillmoor.tallyvox"},
        {"relative", "/home/u", "/home/u/.local/share/quillmoor.tallyvox"},  // only an absolute value counts
        {"", "/home/u", "/home/u/.local/share/quillmoor.tallyvox"},
        {std::nullopt, "/home/u", "/home/u/.local/share/quillmoor.tallyvox"},
        {"/x/data", std::nullopt, "/x/data/quillmoor.tallyvox"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        auto dir = platform::resolve_app_data_dir(row.xdg, row.home, "quillmoor.tallyvox");
        if (row.expected) {
            ASSERT_TRUE(dir) << row.xdg.value_or("(unset)");
            EXPECT_EQ(fs::path(*dir).lexically_normal(), fs::path(*row.expected)) << row.xdg.value_or("(unset)");
        } else {
            EXPECT_FALSE(dir) << row.xdg.value_or("(unset)");
        }
    }
}

TEST(ResourceDir, unknown_executable_is_an_error)
{
    auto dir = platform::resolve_resource_dir({.executable = std::nullopt, .product_name = "Tallyvox", .appdir = "/a"});
    EXPECT_FALSE(dir);
}

// ---- The window policy ----

namespace {
constexpr const char* server = "http://127.0.0.1:4000";  // the window's own origin in these tables
}

TEST(WindowPolicy, a_window_belongs_to_the_origin_of_its_first_page)
{
    const std::pair<const char*, const char*> rows[] = {
        {"http://127.0.0.1:4000/?token=abc", "http://127.0.0.1:4000"},
        {"HTTP://127.0.0.1:4000/x", "http://127.0.0.1:4000"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},  // the default port is no part of it
        {"https://example.invalid/a", "https://example.invalid"},
        {"tallyvox://localhost/index.html", "tallyvox://localhost"},
        {"tallyvox://elsewhere/", "null"},
        {"blob:http://127.0.0.1:4000/0a1b", "http://127.0.0.1:4000"},  // a blob carries its creator's origin
        {"data:text/html,hi", "null"},
        {"about:blank", "null"},
        {"file:///etc/passwd", "null"},
        {"not a url", "null"},
    };
    for (const auto& [url, origin] : rows)
        EXPECT_EQ(platform::policy::origin_of(url), origin) << url;
}

TEST(WindowPolicy, navigation_new_windows_and_downloads_follow_the_table)
{
    using platform::policy::Download;
    using platform::policy::Navigation;
    constexpr auto L = Navigation::Load, B = Navigation::OpenInBrowser, R = Navigation::Refuse;
    constexpr auto ask = Download::Ask, cancel = Download::Cancel;
    struct Row {
        const char* target;
        Navigation request;    // any frame, before the request
        Navigation top_level;  // the top frame's document
        Navigation new_window;
        Download download;
    };
    const Row rows[] = {
        {"http://127.0.0.1:4000/next", L, L, R, ask},
        {"http://127.0.0.1:4000/?token=abc", L, L, R, ask},  // the own origin never goes to the browser
        {"blob:http://127.0.0.1:4000/0a1b", L, L, R, ask},   // a file the page made itself
        {"tallyvox://localhost/index.html", L, L, R, cancel},
        {"http://127.0.0.1:4001/", L, B, B, cancel},   // another port is another origin
        {"https://127.0.0.1:4000/", L, B, B, cancel},  // and so is another scheme
        {"http://localhost:4000/", L, B, B, cancel},   // or another name for the same address
        {"https://example.invalid/page", L, B, B, cancel},
        {"http://user:secret@example.invalid/", L, B, B, cancel},
        {"blob:https://example.invalid/0a1b", L, R, R, cancel},  // it lives only in that page: no browser can open it
        {"tallyvox://elsewhere/", L, R, R, cancel},
        {"data:text/html,<p>hi", L, R, R, cancel},
        {"about:blank", L, R, R, cancel},
        {"about:srcdoc", L, R, R, cancel},
        {"file:///etc/passwd", R, R, R, cancel},
        {"mailto:someone@example.invalid", R, R, R, cancel},
        {"ftp://example.invalid/file", R, R, R, cancel},
        {"javascript:alert(1)", R, R, R, cancel},
        {"x-other-program:do-something", R, R, R, cancel},
        {"", R, R, R, cancel},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(platform::policy::decide_request(row.target), row.request);
        EXPECT_EQ(platform::policy::decide_top_level(row.target, server), row.top_level);
        EXPECT_EQ(platform::policy::decide_new_window(row.target, server), row.new_window);
        EXPECT_EQ(platform::policy::decide_download(row.target, server), row.download);
    }
}

TEST(WindowPolicy, a_window_on_local_content_saves_only_local_content_and_an_opaque_origin_nothing)
{
    using platform::policy::Download;
    EXPECT_EQ(platform::policy::decide_download("tallyvox://localhost/report.txt", "tallyvox://localhost"),
              Download::Ask);
    EXPECT_EQ(platform::policy::decide_download("http://127.0.0.1:4000/report.txt", "tallyvox://localhost"),
              Download::Cancel);
    // Opaque origins are never equal, not even to each other.
    EXPECT_EQ(platform::policy::decide_download("data:text/plain,hi", "null"), Download::Cancel);
    EXPECT_EQ(platform::policy::decide_top_level("data:text/plain,hi", "null"), platform::policy::Navigation::Refuse);
    EXPECT_EQ(platform::policy::decide_new_window("http://127.0.0.1:4000/", "null"),
              platform::policy::Navigation::OpenInBrowser);
}

TEST(WindowPolicy, only_the_windows_own_origin_may_ask_for_a_login)
{
    using platform::policy::Authentication;
    const std::string own = "http://127.0.0.1:4000";
    struct Row {
        const char* asking;
        bool for_proxy;
        Authentication expected;
    } rows[] = {
        {"http://127.0.0.1:4000", false, Authentication::Ask},
        {"http://127.0.0.1:4001", false, Authentication::Cancel},  // another port is another site
        {"https://127.0.0.1:4000", false, Authentication::Cancel},
        {"http://localhost:4000", false, Authentication::Cancel},
        {"https://accounts.example", false, Authentication::Cancel},
        {"http://127.0.0.1:4000", true, Authentication::Cancel},  // a proxy, whatever it names
        {"null", false, Authentication::Cancel},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::policy::decide_authentication(row.asking, own, row.for_proxy), row.expected)
            << row.asking << (row.for_proxy ? " (proxy)" : "");
    EXPECT_EQ(platform::policy::decide_authentication("null", "null", false), Authentication::Cancel);
}

TEST(Rendering, only_a_render_node_counts_as_a_gpu_for_compositing)
{
    struct Row {
        const char* name;
        std::vector<const char*> devices;  // none: no /dev/dri at all
        bool gpu;
    };
    const Row rows[] = {
        {"no graphics devices", {}, false},
        {"a display controller only", {"card0", "by-path"}, false},  // modesetting without rendering
        {"a render node", {"card0", "renderD128"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        const fs::path dri = dir.path() / "dri";
        if (!row.devices.empty())
            fs::create_directories(dri);
        for (const char* device : row.devices)
            fs::create_directories(dri / device);
        EXPECT_EQ(platform::has_gpu_render_node(dri), row.gpu);
    }
}

TEST(Rendering, without_a_render_node_gtk_and_webkit_are_told_not_to_load_gl_unless_the_user_said)
{
    const std::vector<std::string> names = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER"};
    using Values = std::vector<std::optional<std::string>>;  // one a name, nullopt: unset
    struct Row {
        const char* what;
        bool render_node;
        Values users;  // the user's own values
        Values expected;
    };
    const Row rows[] = {
        {"no render node", false, {std::nullopt, std::nullopt}, {"disable", "1"}},
        {"no render node, the user's own values", false, {"always", "0"}, {"always", "0"}},
        {"no render node, one of the user's", false, {std::nullopt, "0"}, {"disable", "0"}},
        {"a render node", true, {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
        {"a render node, the user's own values", true, {"disable", "1"}, {"disable", "1"}},
    };
    const auto read = [&] {
        Values values;
        for (const auto& name : names) {
            const char* value = std::getenv(name.c_str());
            values.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        return values;
    };
    const auto write = [&](const Values& values) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (values[i])
                ::setenv(names[i].c_str(), values[i]->c_str(), 1);
            else
                ::unsetenv(names[i].c_str());
        }
    };
    const Values saved = read();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_support::TempDir dir;
        const fs::path dri = dir.path() / "dri";
        fs::create_directories(row.render_node ? dri / "renderD128" : dri / "card0");
        write(row.users);
        EXPECT_EQ(platform::choose_renderer(dri), row.render_node);
        EXPECT_EQ(read(), row.expected);
    }
    write(saved);
}
