// The window shell's pure decisions, checked against tables.
#include <gtest/gtest.h>

#include "platform/app.h"
#include "platform/app_state.h"
#include "platform/color_scheme.h"
#include "platform/dialog_service.h"
#include "platform/local_content.h"
#include "platform/process_service.h"

// Feeds tables of inputs to the platform code and compares the answers, with no window opened:
// which address a window may load, which number a color scheme setting holds, and which error a
// service command gives for bad arguments. Each test has its own Row type pairing an input with
// its expected result, and one loop that checks every row, so a new case is usually just a new
// row. A refusal is part of the table too, written as nullptr, nullopt or the exact error text.
TEST(WindowUrl, relative_paths_are_local_content_and_only_web_schemes_load)
{
    struct Row {
        const char* url;
        const char* expected;  // nullptr: refused
    };
    // A leading slash makes no difference: "index.html" and "/index.html" give the same address,
    // and an empty path gives the root. Addresses with an accepted scheme come back unchanged,
    // query included.
    const Row rows[] = {
        {"index.html", "tallyvox://localhost/index.html"},
        {"/index.html", "tallyvox://localhost/index.html"},
        {"", "tallyvox://localhost/"},
        {"tallyvox://localhost/", "tallyvox://localhost/"},
        {"http://127.0.0.1:4000/?token=abc", "http://127.0.0.1:4000/?token=abc"},
        {"https://example.invalid/", "https://example.invalid/"},
        {"about:blank", "about:blank"},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
    };
    for (const auto& row : rows) {
        auto url = platform::window_url(row.url);
        if (row.expected) {
            // Has to stop the test, since the next line dereferences the result.
            ASSERT_TRUE(url) << row.url;
            EXPECT_EQ(*url, row.expected);
        } else {
            EXPECT_FALSE(url) << row.url;
        }
    }
}

// Variant wrappers are removed at either depth, but the type inside must be uint32: an int32
// holding 1 gives nothing, although the number itself would fit.
TEST(ColorScheme, portal_values_are_unwrapped)
{
    struct Row {
        GVariant* value;
        std::optional<guint32> expected;
    };
    // The g_variant_new functions return floating references, and an outer variant takes over the
    // one it wraps, so each row has a single reference to manage.
    Row rows[] = {
        {g_variant_new_uint32(1), 1u},
        {g_variant_new_variant(g_variant_new_uint32(2)), 2u},                         // ReadOne: one variant
        {g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))), 1u},  // Read: two variants
        {g_variant_new_variant(g_variant_new_string("dark")), std::nullopt},
        {g_variant_new_int32(1), std::nullopt},
    };
    for (auto& row : rows) {
        // Turns the floating reference into one the test owns, which keeps the value alive through
        // the check and the failure message until the unref below.
        g_variant_ref_sink(row.value);
        EXPECT_EQ(platform::color_scheme_value(row.value), row.expected) << g_variant_print(row.value, TRUE);
        g_variant_unref(row.value);
    }
    // Kept out of the table because the loop's ref and unref calls need a real GVariant.
    EXPECT_EQ(platform::color_scheme_value(nullptr), std::nullopt);
}

// Bad arguments are refused before any dialog or exit happens, so these need
// no display.
TEST(ServiceArgs, bad_arguments_get_clear_errors)
{
    platform::App app(std::make_shared<platform::App::State>());
    platform::DialogService dialog;
    platform::ProcessService process;
    using nlohmann::json;
    // The service pointers refer to the locals above, which outlive the table.
    struct Row {
        platform::Service* service;
        const char* command;
        json args;
        const char* error;
    };
    // The code rows sit just past what 32 bits can hold: 4294967296 is 2^32 and would be cut down
    // to 0, and 18446744073709551615 is 2^64-1 and would turn into -1, both plausible exit codes.
    // The last row passes null arguments to an unknown command and still expects "not found", so
    // the command name is judged before the shape of the arguments.
    const Row rows[] = {
        {&dialog, "message", json(5), "invalid args for command `message`: expected an object"},
        {&dialog, "message", json::object(), "missing required key `message` for command `message`"},
        {&dialog, "message", {{"message", 3}}, "invalid args `message` for command `message`: expected a string"},
        {&dialog,
         "message",
         {{"message", "hi"}, {"kind", "loud"}},
         "invalid args `kind` for command `message`: expected \"info\", \"warning\" or \"error\""},
        {&dialog, "open", {{"multiple", "yes"}}, "invalid args `multiple` for command `open`: expected a boolean"},
        {&dialog,
         "save",
         {{"filters", {{{"name", "Text"}, {"extensions", "txt"}}}}},
         "invalid args `filters` for command `save`: expected a list of {name, extensions}"},
        {&dialog, "ask", json::object(), "Command ask not found"},
        {&process, "exit", {{"code", "1"}}, "invalid args `code` for command `exit`: expected a 32-bit integer"},
        {&process,
         "exit",
         {{"code", 4294967296LL}},
         "invalid args `code` for command `exit`: expected a 32-bit integer"},
        {&process,
         "exit",
         {{"code", 18446744073709551615ULL}},
         "invalid args `code` for command `exit`: expected a 32-bit integer"},
        {&process, "exit", json::array(), "invalid args for command `exit`: expected an object"},
        {&process, "relaunch", json(), "Command relaunch not found"},
    };
    for (const auto& row : rows) {
        auto answer = row.service->invoke(app, row.command, row.args);
        // Stops at the first accepted row, because error() is meaningful only for a refusal.
        ASSERT_FALSE(answer) << row.command << " " << row.args.dump();
        EXPECT_EQ(answer.error(), row.error) << row.command << " " << row.args.dump();
    }
}
