// The bridge in real WebKit under the run's X server: the probe opens windows
// of its own labels on local content and runs scripts in their pages; the
// shipped shell shows a fixture server's page, whose script reports what the
// bridge answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::TempDir;

// GTK's and WebKit's own files go to the scratch directory.
probe::Env scratch_env(const fs::path& home)
{
    // The data directory set here is why the appData case below expects a path ending in
    // /data/quillmoor.tallyvox/x. RUNTIME_DIR has no value in this map; the shipped shell's test
    // fills it in before its launch.
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"RUNTIME_DIR", std::nullopt},
            {"APPIMAGE", std::nullopt},
            {"APPDIR", std::nullopt}};
}

// A script for one case: the answer as {ok: value} or {error: text}.
std::string invoke(const std::string& command_js, const std::string& args_js = "undefined")
{
    // Both parameters are JavaScript source, so a string command brings its own quotes: "'greet'"
    // becomes invoke('greet', undefined). A rejection is caught and returned, which makes the
    // probe print it as a "value" line and not as an "exception". Comparing it with plain text
    // also requires the bridge to reject with a string, since an Error object would turn into {}
    // as JSON.
    return "try { return {ok: await window.__shell.invoke(" + command_js + ", " + args_js +
           ")}; } catch (e) { return {error: e}; }";
}

Json ok(Json value)
{
    // Braces follow the JSON library's rule: a list of pairs that each start with a string becomes
    // an object, another list an array. So ok({"main", "other"}) holds an array, and ok({{"width",
    // 400}, {"height", 300}}) holds an object.
    return {{"ok", std::move(value)}};
}
Json error(const std::string& text)
{
    return {{"error", text}};
}

// A row is either a script for a window or, when close is not empty, the closing of a window;
// window and js are then not sent to the probe.
struct Case {
    std::string window;
    std::string js;
    Json expected;           // null: not compared
    std::string close = {};  // instead of a script: close the window with this label
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper it
// would leave the helper while the test ran on. It tests that DISPLAY is set, not that a server
// answers there.
#define NEEDS_DISPLAY()          \
    if (!std::getenv("DISPLAY")) \
    GTEST_SKIP() << "needs an X server (run under xvfb-run)"

// lines holds all that the probe printed, including "done" and the dialog reports; values holds
// the parsed case lines alone, in the order they were printed.
struct ProbeRun {
    std::vector<Json> values;
    std::vector<std::string> lines;
    probe::Outcome outcome;
};

// Turns the cases into a scenario file, runs the probe on it to its end and sorts the output. Keys
// in scenario_extra, such as answer_dialogs, pass through, but windows and cases are overwritten.
// An empty {} arrives as null and becomes an object on the first assignment by key.
ProbeRun run_probe(Json scenario_extra, const std::vector<Case>& cases, std::vector<std::string> windows = {"main"})
{
    // Holds the scenario file and the probe's home directories, so it has to live until the run
    // below has ended.
    TempDir home;
    Json scenario = std::move(scenario_extra);
    scenario["windows"] = Json::array();
    for (const auto& label : windows)
        scenario["windows"].push_back({{"label", label}, {"url", "tallyvox://localhost/"}});
    scenario["cases"] = Json::array();
    for (const auto& c : cases) {
        // The probe looks for "close" first and reads "window" and "js" when it is missing, so an
        // entry carries one form or the other.
        if (c.close.empty())
            scenario["cases"].push_back({{"window", c.window}, {"js", c.js}});
        else
            scenario["cases"].push_back({{"close", c.close}});
    }
    const fs::path scenario_file = home.path() / "scenario.json";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the probe opens the file.
    std::ofstream(scenario_file) << scenario.dump();

    ProbeRun run;
    // The limit is five seconds longer than the probe's own 40, so a page that hangs normally ends
    // with the probe printing "timeout" and exiting with 3, which says more than a killed process.
    run.outcome =
        probe::run(test_support::paths::bridge_probe, {scenario_file.string()}, scratch_env(home.path()), 45s);
    std::istringstream out(run.outcome.out);
    for (std::string line; std::getline(out, line);) {
        run.lines.push_back(line);
        // Lines such as "done" or "dialog ..." are not JSON. Parsing without exceptions gives a
        // discarded value for them, which is no object, so they stay out of values.
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && value.contains("case"))
            run.values.push_back(value);
    }
    return run;
}

// Compares answers with cases by position. The ASSERT macros return from this helper and not from
// the test that called it, so a test that indexes into values afterwards has to assert the size
// again.
void expect_answers(const ProbeRun& run, const std::vector<Case>& cases)
{
    // The probe exits with 2 when it cannot start the scenario and with 3 on its timeout; its
    // output is printed to tell which it was.
    ASSERT_EQ(run.outcome.status, 0) << run.outcome.out << run.outcome.err;
    ASSERT_EQ(run.values.size(), cases.size()) << run.outcome.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A case without an expectation still had to produce its line, because the counts were
        // compared above.
        if (cases[i].expected.is_null())
            continue;
        // A script that threw has an "exception" member and no "value". The null default then
        // differs from the expected answer, and the dumped line shows the exception text.
        EXPECT_EQ(run.values[i].value("value", Json()), cases[i].expected)
            << "case " << i << " in " << cases[i].window << ": " << cases[i].js << "\n"
            << run.values[i].dump();
    }
}

// Both windows show the same address, so the label alone makes the difference between them. The
// texts tell how far a request came: an ACL refusal stops it at admission, while "plugin tray not
// found" and the complaint about `message` come after it.
TEST(BridgeLocalContent, admits_granted_commands_in_main_only_and_answers_as_the_rules_say)
{
    NEEDS_DISPLAY();
    const std::vector<Case> cases = {
        // Admitted: the dialog service gets it and checks its arguments.
        {"main", invoke("'plugin:dialog|message'", "{message: 42}"),
         error("invalid args `message` for command `message`: expected a string")},
        {"other", invoke("'plugin:dialog|message'", "{message: 'hello'}"),
         error("Command plugin:dialog|message not allowed by ACL")},
        {"main", invoke("'plugin:log|log'", "{level: 3, message: 'x'}"),
         error("Command plugin:log|log not allowed by ACL")},
        {"main", invoke("'plugin:window|close'"), error("Command plugin:window|close not allowed by ACL")},
        {"main", invoke("'plugin:tray|new'"), error("plugin tray not found")},
        {"main", invoke("'greet'"), error("Command greet not found")},
        {"other", invoke("'greet'"), error("Command greet not found")},
        {"other", invoke("'plugin:app|version'"), error("Command plugin:app|version not allowed by ACL")},
    };
    // Each label that a case names must be in this list, since the probe finds the page through
    // it.
    expect_answers(run_probe({}, cases, {"main", "other"}), cases);
}

// The script stays pending while the dialog is open, until the probe's 50 ms timer finds the
// dialog and responds with OK. That response must come back to the page as true.
TEST(BridgeLocalContent, a_real_message_dialog_is_shown_and_its_answer_comes_back)
{
    NEEDS_DISPLAY();
    const std::vector<Case> cases = {
        {"main", invoke("'plugin:dialog|message'", "{message: 'Proceed?', title: 'Bridge question'}"), ok(true)},
    };
    auto run = run_probe({{"answer_dialogs", true}}, cases);
    expect_answers(run, cases);
    // The title line proves that a dialog was on screen; the answer alone could not show that. It
    // is no case line, so it is looked up in lines.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "dialog Bridge question"), run.lines.end())
        << run.outcome.out;
}

TEST(BridgeServices, answer_admitted_commands)
{
    NEEDS_DISPLAY();
    // "Command ... not found" without the plugin prefix means that the ACL let the key through and
    // the service has no such command. The sizes of 400 by 300 are those the probe gives its
    // windows. In the resolve row the absolute '/z' discards '/x' and 'y' before it, which gives
    // /z/w, while in the join row '..' removes 'u'.
    const std::vector<Case> cases = {
        {"main", invoke("'plugin:app|version'"), ok("0.2.5")},
        {"main", invoke("'plugin:app|name'"), ok("Tallyvox")},
        {"main", invoke("'plugin:app|identifier'"), ok("quillmoor.tallyvox")},
        {"main", invoke("'plugin:app|bundle_type'"), ok("appimage")},
        {"main", invoke("'plugin:app|shell_version'"), ok("0.2.5")},
        {"main", invoke("'plugin:app|supports_multiple_windows'"), ok(true)},
        {"main", invoke("'plugin:app|register_listener'"), error("Command register_listener not found")},
        {"main", invoke("'plugin:path|join'", "{paths: ['/home', 'u', '..', 'v', 'notes.txt']}"),
         ok("/home/v/notes.txt")},
        {"main", invoke("'plugin:path|basename'", "{path: '/a/b.txt', ext: '.txt'}"), ok("b")},
        {"main", invoke("'plugin:path|dirname'", "{path: '/a/b.txt'}"), ok("/a")},
        {"main", invoke("'plugin:path|extname'", "{path: '/a/b.tar.gz'}"), ok("gz")},
        {"main", invoke("'plugin:path|is_absolute'", "{path: 'a/b'}"), ok(false)},
        {"main", invoke("'plugin:path|normalize'", "{path: '/a/./b/../c/'}"), ok("/a/c")},
        {"main", invoke("'plugin:path|resolve'", "{paths: ['/x', 'y', '/z', 'w']}"), ok("/z/w")},
        {"main", invoke("'plugin:path|resolve_directory'", "{directory: 'nowhere'}"),
         error("unknown base directory `nowhere`")},
        {"main", invoke("'plugin:window|title'"), ok("Tallyvox")},
        {"main", invoke("'plugin:window|inner_size'"), ok({{"width", 400}, {"height", 300}})},
        {"main", invoke("'plugin:window|scale_factor'"), ok(1)},
        {"main", invoke("'plugin:window|is_visible'"), ok(true)},
        {"main", invoke("'plugin:window|is_fullscreen'"), ok(false)},
        {"main", invoke("'plugin:window|get_all_windows'"), ok({"main", "other"})},
        {"main", invoke("'plugin:window|title'", "{label: 'nobody'}"), error("window not found: nobody")},
        {"main", invoke("'plugin:window|activity_name'"), error("Command activity_name not found")},
        {"main", invoke("'plugin:window|internal_toggle_maximize'"),
         error("Command internal_toggle_maximize not found")},
        {"main", invoke("'plugin:webview|get_all_webviews'"),
         ok({{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "other"}, {"windowLabel", "other"}}})},
        {"main", invoke("'plugin:webview|webview_size'"), ok({{"width", 400}, {"height", 300}})},
        {"main", invoke("'plugin:webview|internal_toggle_devtools'"),
         error("Command internal_toggle_devtools not found")},
        {"main", invoke("'plugin:event|listen'", "{event: 'x', handler: 1}"), error("Command listen not found")},
        {"main", invoke("'plugin:image|new'"), error("Command new not found")},
        {"main", invoke("'plugin:menu|new'"), error("Command new not found")},
        {"main", invoke("'plugin:resources|close'", "{rid: 1}"), error("Command close not found")},
        {"main", invoke("'plugin:updater|download'"), error("Command download not found")},
        {"main", invoke("'plugin:updater|install'"), error("Command install not found")},
        {"main", invoke("'plugin:updater|download_and_install'"), error("Command download_and_install not found")},
        // The check is asked for real: here the feed's port refuses.
        {"main",
         "try { await window.__shell.invoke('plugin:updater|check'); return 'answered'; } "
         "catch (e) { return String(e).includes('127.0.0.1:1') ? 'feed refused' : String(e); }",
         Json("feed refused")},
        // The window's own services are not blocked by a slow one beside them.
        {"main", invoke("'plugin:path|resolve_directory'", "{directory: 'appData', path: 'x'}"), Json()},
        {"main", invoke("'plugin:window|available_monitors'"), Json()},
    };
    // The probe puts this endpoint in place of the configured list, so the check stays on this
    // machine. The second window is there for the rows that list windows and web views.
    auto run = run_probe({{"update_endpoint", "https://127.0.0.1:1/tallyvox-releases/updates/latest.json"}}, cases,
                         {"main", "other"});
    expect_answers(run, cases);
    ASSERT_EQ(run.values.size(), cases.size());
    // The last two rows have no fixed expectation and are found by counting from the end, so new
    // rows belong above them. The start of this path is the scratch directory, which differs by
    // run, so its end is compared.
    const auto data = run.values[cases.size() - 2]["value"]["ok"].get<std::string>();
    EXPECT_TRUE(data.ends_with("/data/quillmoor.tallyvox/x")) << data;
    const auto monitors = run.values[cases.size() - 1]["value"]["ok"];
    // Asserted because the next line reads the first monitor. Its size depends on the X server, so
    // being positive is enough.
    ASSERT_TRUE(monitors.is_array() && !monitors.empty()) << monitors;
    EXPECT_GT(monitors[0]["size"]["width"].get<int>(), 0);
}

// The page's check is the update task's: a rollout decides it the same way.
// At 0 every installation is outside the share, whatever its machine id.
TEST(BridgeServices, the_update_check_of_a_page_follows_the_rollout)
{
    NEEDS_DISPLAY();
    test_support::trust_test_ca();
    // One server serves all rows; its route is replaced before each run.
    test_support::TestServer feed;
    const Json entry = {{"url", "https://dl.example/app"}, {"signature", "c2ln"}};
    // Newer than the running 0.2.5 and older than the 0.3.0 on offer, so the version in the answer
    // tells which manifest entry was chosen.
    const Json previous = {{"version", "0.2.6"}, {"platforms", {{"linux-x86_64", entry}}}};
    // Written without invoke(), so a rejected check is not caught: it becomes an "exception" line
    // and fails the comparison. An empty result means no update and is returned as 'none'.
    const std::string check =
        "const found = await window.__shell.invoke('plugin:updater|check'); return found ? found.version : 'none';";
    // previous is optional so that a row can leave the member out of the manifest altogether,
    // which is not the same as sending null.
    struct Row {
        Json rollout;
        std::optional<Json> previous;
        const char* offered;
    };
    // At 0 percent the new version is withheld: without a previous entry nothing is offered, with
    // one it is 0.2.6. At 100 percent 0.3.0 is offered although a previous entry exists.
    for (const Row& row : {Row{{{"percent", 0}}, std::nullopt, "none"}, Row{{{"percent", 0}}, previous, "0.2.6"},
                           Row{{{"percent", 100}}, previous, "0.3.0"}}) {
        SCOPED_TRACE(row.rollout.dump());
        Json manifest = {{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}, {"rollout", row.rollout}};
        if (row.previous)
            manifest["previous"] = *row.previous;
        feed.set_routes({{"/latest.json", {{"body", manifest.dump()}}}});
        const std::vector<Case> cases = {{"main", check, Json(row.offered)}};
        // Each row starts a new probe with a scratch home of its own, so no state from an earlier
        // check carries over.
        expect_answers(run_probe({{"update_endpoint", feed.url("/latest.json")}}, cases), cases);
    }
}

// Posts straight to the handler, then says whether an answer came within half a second.
std::string post_raw(const std::string& message_js)
{
    // message_js is JavaScript source, posted without going through window.__shell. A resolved and
    // a rejected reply both end the race early, so 'no answer' means that nothing at all came back
    // within 500 ms. Each silent case costs that half second out of the probe's 40.
    return "const sent = window.webkit.messageHandlers.tallyvox.postMessage(" + message_js +
           ");"
           "return await Promise.race([sent.then(() => 'answered', () => 'rejected'),"
           "  new Promise((done) => setTimeout(() => done('no answer'), 500))]);";
}

TEST(BridgeKeyCheck, a_message_without_the_key_gets_no_answer_and_the_page_keeps_working)
{
    NEEDS_DISPLAY();
    // A command that main is granted, so a missing answer can be put down to the key and not to
    // the ACL.
    const std::string cmd = "cmd: 'plugin:app|version'";
    // The messages lack the key, carry one of the right length but the wrong value, carry a number
    // as key, or are no object at all. The last two cases then show that keyed calls are still
    // answered in the same page, even behind 3000 posts that were not awaited.
    const std::vector<Case> cases = {
        {"main", post_raw("{" + cmd + "}"), Json("no answer")},
        {"main", post_raw("{key: 'f'.repeat(64), body: JSON.stringify({" + cmd + "})}"), Json("no answer")},
        {"main", post_raw("{key: 42, body: '{}'}"), Json("no answer")},
        {"main", post_raw("'plugin:app|version'"), Json("no answer")},
        {"main", post_raw("[1, 2]"), Json("no answer")},
        {"main", post_raw("null"), Json("no answer")},
        // A flood is held only up to a limit, and the page's own calls go on.
        {"main",
         "for (let i = 0; i < 3000; ++i) window.webkit.messageHandlers.tallyvox.postMessage({key: 'x'});"
         "return await window.__shell.invoke('plugin:app|version');",
         Json("0.2.5")},
        {"main", invoke("'plugin:app|name'"), ok("Tallyvox")},
    };
    expect_answers(run_probe({}, cases), cases);
}

TEST(BridgeKeyCheck, dropped_requests_held_by_a_closed_window_are_let_go_safely)
{
    NEEDS_DISPLAY();
    // The order matters. The other window first leaves 100 unanswered posts behind, and its
    // refused call gives the script a reply to wait for. Then the window is destroyed with those
    // posts pending, and the probe pauses 200 ms before the last case, which shows that the
    // process survived and that the label is gone from the list.
    const std::vector<Case> cases = {
        {"other",
         "for (let i = 0; i < 100; ++i) window.webkit.messageHandlers.tallyvox.postMessage({key: 'x'});"
         "try { await window.__shell.invoke('plugin:app|name'); } catch (e) { return e; }",
         Json("Command plugin:app|name not allowed by ACL")},
        {"", "", Json("closed"), "other"},
        {"main", invoke("'plugin:window|get_all_windows'"), ok({"main"})},
    };
    expect_answers(run_probe({}, cases, {"main", "other"}), cases);
}

TEST(BridgeKeyCheck, the_page_cannot_reach_the_key_or_come_between_invoke_and_the_handler)
{
    NEEDS_DISPLAY();
    // The first script checks that neither the source of invoke nor the page's HTML holds a run of
    // 64 hex digits. The second tries to overwrite the shell and must still get the real version,
    // not 'mine'. The third replaces postMessage, JSON.stringify and then: had invoke used the
    // first two, seen would hold entries and the command would be lost in '{}'. Calls of then are
    // filtered out before the comparison.
    const std::vector<Case> cases = {
        {"main",
         "const shell = window.__shell;"
         "return [Object.isFrozen(shell), Object.getOwnPropertyDescriptor(window, '__shell').writable,"
         "        Object.keys(shell), String(shell.invoke).includes(\"key\") && !/[0-9a-f]{64}/.test(String(shell.invoke)),"
         "        /[0-9a-f]{64}/.test(document.documentElement.outerHTML)];",
         Json({true, false, {"invoke"}, true, false})},
        {"main",
         "try { window.__shell = {invoke: () => 'mine'}; } catch (e) {}"
         "try { window.__shell.invoke = () => 'mine'; } catch (e) {}"
         "return await window.__shell.invoke('plugin:app|version');",
         Json("0.2.5")},
        // Replaced intrinsics see nothing of the key and do not stop the call.
        {"main",
         "const seen = [];"
         "const handler = window.webkit.messageHandlers.tallyvox;"
         "const original = handler.postMessage;"
         "handler.postMessage = function (m) { seen.push(JSON.stringify(m)); return original.call(this, m); };"
         "JSON.stringify = (v) => { seen.push('stringify'); return '{}'; };"
         "const thenOriginal = Promise.prototype.then;"
         "Promise.prototype.then = function (a, b) { seen.push('then'); return thenOriginal.call(this, a, b); };"
         "const version = await window.__shell.invoke('plugin:app|version');"
         "Promise.prototype.then = thenOriginal;"
         "return [version, seen.filter((s) => s !== 'then')];",
         Json({"0.2.5", Json::array()})},
    };
    expect_answers(run_probe({}, cases), cases);
}

TEST(BridgeBadInput, gets_error_values_never_a_crash)
{
    NEEDS_DISPLAY();
    const std::string bad_command = "invalid command: expected a command key such as \"plugin:app|version\"";
    // The rows at 13, 15 and 17, counted from 0, have no expectation here and are checked by index
    // below, so a row added above them shifts those numbers. A function inside a list becomes null
    // as JSON, hence the complaint about strings. The last row is an ordinary call that shows the
    // bridge still works after the others.
    const std::vector<Case> cases = {
        {"main", invoke("42"), error(bad_command)},
        {"main", invoke("undefined"), error(bad_command)},
        {"main", invoke("{cmd: 'plugin:app|version'}"), error(bad_command)},
        {"main", invoke("['plugin:app|version']"), error(bad_command)},
        {"main", invoke("'plugin:path|join'", "'paths'"),
         error("invalid args for command `plugin:path|join`: expected an object")},
        {"main", invoke("'plugin:path|join'", "[['a']]"),
         error("invalid args for command `plugin:path|join`: expected an object")},
        {"main", invoke("'plugin:path|join'", "{paths: 'a/b'}"),
         error("invalid args `paths` for command `join`: expected a list of strings")},
        {"main", invoke("'plugin:path|join'", "{paths: [1, 2]}"),
         error("invalid args `paths` for command `join`: expected a list of strings")},
        {"main", invoke("'plugin:path|join'", "{paths: [() => 1]}"),
         error("invalid args `paths` for command `join`: expected a list of strings")},
        {"main", invoke("'plugin:path|basename'", "{path: null}"),
         error("invalid args `path` for command `basename`: expected a string")},
        {"main", invoke("'plugin:window|monitor_from_point'", "{x: 'left', y: 0}"),
         error("invalid args `x` for command `monitor_from_point`: expected a number")},
        {"main", invoke("'plugin:process|exit'", "{code: 1e30}"),
         error("invalid args `code` for command `exit`: expected a 32-bit integer")},
        {"main", invoke("'plugin:dialog|open'", "{multiple: 'yes'}"),
         error("invalid args `multiple` for command `open`: expected a boolean")},
        {"main", invoke("'plugin:path|join'", "{paths: [10n]}"), Json()},
        {"main", invoke("'plugin:path|basename'", "{path: '\\ud800'}"),
         error("invalid request: not JSON text (an unpaired surrogate in a string?)")},
        {"main", invoke("'plugin:' + 'x'.repeat(1 << 20)"), Json()},
        {"main", invoke("'plugin:app|version|'"), error("Command plugin:app|version| not allowed by ACL")},
        {"main", invoke("'plugin:app|version\\u0000'"), Json()},
        {"main", invoke("'plugin:app|version'"), ok("0.2.5")},
    };
    auto run = run_probe({}, cases);
    expect_answers(run, cases);
    ASSERT_EQ(run.values.size(), cases.size());
    // Takes the position of a case and gives its error text, or null if the answer has none;
    // get<std::string>() on that null throws and so fails the test.
    auto error_of = [&](std::size_t i) { return run.values[i]["value"].value("error", Json()); };
    // JSON cannot hold the BigInt 10n, so turning the args into text fails. The prefix is compared
    // because what follows it may be the engine's own wording.
    EXPECT_TRUE(error_of(13).get<std::string>().starts_with("invalid args: ")) << run.values[13];
    // The refusal repeats the command, here over a million characters (1 << 20), so its end is
    // compared and the failure message is cut to 80.
    EXPECT_TRUE(error_of(15).get<std::string>().ends_with(" not allowed by ACL"))
        << run.values[15].dump().substr(0, 80);
    // The zero character has to survive the whole way: cut off at it, the command would read
    // plugin:app|version, which main is granted. It is added as a one-character string because a
    // literal would end there.
    EXPECT_EQ(error_of(17), "Command plugin:app|version" + std::string(1, '\0') + " not allowed by ACL");
}

// ---- the shipped shell on its runtime server's page ----

std::vector<Json> read_record(const fs::path& file)
{
    // A file that does not exist yet gives an empty list, so callers can poll before the server
    // has started.
    std::vector<Json> events;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto event = Json::parse(line, nullptr, false);
        // A line that is still being written may not parse; it is skipped and picked up by a later
        // read.
        if (!event.is_discarded())
            events.push_back(std::move(event));
    }
    return events;
}

// Keeps the order of the record. An object without an "event" member counts as having an empty
// kind and is left out.
std::vector<Json> events_of(const std::vector<Json>& events, const std::string& kind)
{
    std::vector<Json> out;
    for (const auto& e : events)
        if (e.value("event", "") == kind)
            out.push_back(e);
    return out;
}

// The fixture takes the place of the runtime's server script. It gets the cases through the
// environment and writes "start" and "report" events to a record file, which is the test's view of
// what happened inside the shell.
TEST(BridgeShippedShell, the_runtime_servers_page_reaches_nothing_and_nothing_restarts)
{
    NEEDS_DISPLAY();
    TempDir home;
    const fs::path runtime = home.path() / "runtime";
    fs::create_directories(runtime / "dist");
    fs::copy_file(test_support::paths::bridge_fixture_server, runtime / "dist/server.mjs");
    const fs::path record = home.path() / "record.jsonl";
    // Json::array is needed: each entry is a pair that starts with a string, so plain braces would
    // build an object keyed by command. The restart comes first, so the later answers also show
    // that it did nothing.
    const Json cases = Json::array({
        {"plugin:process|restart", Json::object()},
        {"plugin:app|version", nullptr},
        {"plugin:dialog|message", {{"message", "hello"}}},
        {"plugin:tray|new", nullptr},
        {"greet", nullptr},
    });

    auto env_changes = scratch_env(home.path());
    // Replaces the entry without a value that scratch_env put there, so the shell finds the server
    // script copied above.
    env_changes["RUNTIME_DIR"] = runtime.string();
    env_changes["NODE_BIN"] = test_support::paths::node;
    env_changes["FIXTURE_RECORD"] = record.string();
    env_changes["BRIDGE_CASES"] = cases.dump();
    // Its servers are killed after the shell.
    struct ServerReaper {
        fs::path record;
        ~ServerReaper()
        {
            // Locals are destroyed in reverse order, so the shell goes first, then the servers it
            // recorded, and the home directory with the record last. This also holds when an
            // ASSERT leaves the test early.
            for (const auto& start : events_of(read_record(record), "start"))
                ::kill(start["pid"].get<pid_t>(), SIGKILL);
        }
    } reaper{record};
    test_support::Child shell({.argv = {test_support::paths::shell},
                               .environment = test_support::Environment::current().apply(env_changes),
                               .out = test_support::Stream::null()});

    std::vector<Json> reports;
    // Reads the record again every 50 ms and stops at the first report. After 40 seconds reports
    // is still empty, and the assertion below ends the test before reports[0] is read.
    for (auto deadline = std::chrono::steady_clock::now() + 40s;
         reports.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
        reports = events_of(read_record(record), "report");
    ASSERT_EQ(reports.size(), 1u) << "no report from the page";
    // The port differs by run, so the start of the address is compared; it shows that the answers
    // come from the server's page and not from local content.
    EXPECT_TRUE(reports[0]["url"].get<std::string>().starts_with("http://127.0.0.1:")) << reports[0];
    // Local content would get "plugin tray not found" and "Command greet not found" for the last
    // two; from this page both stop at the ACL.
    const Json expected = Json::array({
        error("Command plugin:process|restart not allowed by ACL"),
        error("Command plugin:app|version not allowed by ACL"),
        error("Command plugin:dialog|message not allowed by ACL"),
        error("Command plugin:tray|new not allowed by ACL"),
        error("Command greet not allowed by ACL"),
    });
    EXPECT_EQ(reports[0]["answers"], expected);

    // Nothing restarts: the shell keeps running and started its server once.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shell.running()) << "the shell ended";
    // A restart could also leave a shell running with a second server, which the check above would
    // miss; a second "start" event would give it away.
    EXPECT_EQ(events_of(read_record(record), "start").size(), 1u);
}

}  // namespace
