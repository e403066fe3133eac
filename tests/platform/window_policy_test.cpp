// The window shell end to end, the window policy in WebKit: the probe application under a real
// X server with real WebKit, driven and observed from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/platform/platform_test.h"
#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"

using namespace std::chrono_literals;
using namespace platform_tests;

// ---- The window policy in WebKit ----

// The probe's output cut into steps: each step's report line and the lines
// printed while it ran (browser launches, dialogs, downloads).
struct StepSeen {
    std::string report;
    std::vector<std::string> lines;
};

std::map<std::string, StepSeen> steps_of(const std::string& out)
{
    std::map<std::string, StepSeen> steps;
    StepSeen current;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("step ")) {
            current.report = line.substr(line.find(' ', 5) + 1);
            steps[line.substr(5, line.find(' ', 5) - 5)] = std::exchange(current, {});
        } else if (line.starts_with("browser ") || line.starts_with("dialog ") || line.starts_with("question ") ||
                   line.starts_with("download ")) {
            current.lines.push_back(line);
        }
    }
    return steps;
}

std::string read_text(const fs::path& file)
{
    return test_support::read_file(file);
}

TEST(WindowPolicyInWebKit, links_new_windows_and_downloads_go_where_the_policy_says)
{
    // One step clicks through the X server: the pointer must be ours alone.
    probe::PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "Xvfb could not be started";
    TempDir dir;
    const auto home = fs::canonical(dir.path());
    const auto downloads = home / "downloads";
    fs::create_directories(downloads);
    write_file(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    write_file(downloads / "existing.txt", "the user's own file\n");

    // Another origin: a second server, and a port where nothing listens.
    test_support::TestServer other(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/page", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>other</title>"}}},
                    {"/framed", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>framed</title>"}}},
                    {"/file.txt",
                     {{"headers", {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment"}}},
                      {"body", "foreign bytes\n"}}}}});
    std::uint16_t closed_port = 0;
    {
        test_support::TestServer gone({.kind = test_support::ServerKind::Http});
        closed_port = gone.port();
    }
    const std::string away = other.url("/page");
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    const std::string page =
        "<!doctype html><title>start</title>"
        "<a id=same href=/second>same</a>"
        "<a id=away href='" +
        away +
        "'>away</a>"
        "<a id=closed href='" +
        closed +
        "'>closed</a>"
        "<a id=local href='tallyvox://localhost/'>local</a>"
        "<a id=mail href='mailto:someone@example.invalid'>mail</a>"
        "<a id=file href='file:///etc/hostname'>file</a>"
        "<a id=data href='data:text/html,<title>data</title>'>data</a>"
        "<a id=blank-away target=_blank href='" +
        away +
        "'>blank away</a>"
        "<a id=blank-same target=_blank href=/second>blank same</a>"
        "<a id=redirect href=/redirect-away>redirect</a>"
        "<a id=dl-same href=/file.txt>file</a>"
        "<a id=dl-existing href=/existing.txt>existing</a>"
        "<a id=dl-away href='" +
        other.url("/file.txt") +
        "' download>foreign file</a>"
        "<a id=dl-redirected href=/redirect-file download>file that comes from elsewhere</a>"
        "<button id=open style='position:fixed;left:0;top:0;width:120px;height:60px;margin:0'"
        " onclick=\"window.open('" +
        other.url("/opened") +
        "')\">open</button>"
        "<a id=dl-data href='data:text/plain,made%20up' download=made-up.txt>data file</a>"
        "<iframe src='" +
        other.url("/framed") + "'></iframe>";
    const auto attachment = [](const char* body) {
        return nlohmann::json{{"headers", {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment"}}},
                              {"body", body}};
    };
    test_support::TestServer own(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/", {{"headers", {{"Content-Type", "text/html"}}}, {"body", page}}},
                    {"/second", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>second</title>"}}},
                    {"/redirect-away", {{"redirect", away}}},
                    {"/redirect-file", {{"redirect", other.url("/file.txt")}}},
                    {"/file.txt", attachment("the server's bytes\n")},
                    {"/existing.txt", attachment("the server's other bytes\n")}}});
    const std::string start = own.url("/");

    auto click = [](const char* id) { return std::string("document.getElementById('") + id + "').click()"; };
    nlohmann::json steps = nlohmann::json::array();
    auto add = [&](const char* name, std::string script, const char* dialog = "") {
        steps.push_back({{"name", name}, {"script", script}, {"dialog", dialog}});
    };
    add("same", click("same"));
    add("away", click("away"));
    add("closed", click("closed"));
    add("local", click("local"));
    add("mail", click("mail"));
    add("file", click("file"));
    add("data", click("data"));
    add("open-away", "xclick 60,30");
    add("blank-away", click("blank-away"));
    add("blank-same", click("blank-same"));
    add("redirect", click("redirect"));
    add("dl-same", click("dl-same"), "save");
    add("dl-existing-keep", click("dl-existing"), "save,keep");
    add("dl-existing-replace", click("dl-existing"), "save,replace");
    add("dl-away", click("dl-away"), "save");
    add("dl-redirected", click("dl-redirected"), "save");
    add("dl-data", click("dl-data"), "save");
    auto frame = [](const std::string& src) {
        return "const f = document.createElement('iframe'); f.src = '" + src + "'; document.body.append(f)";
    };
    add("dl-frame-away", frame(other.url("/file.txt")), "save");
    add("dl-blob",
        "const a = document.createElement('a'); a.download = 'made.txt';"
        "a.href = URL.createObjectURL(new Blob(['made by the page\\n'])); document.body.append(a); a.click()",
        "save");

    auto outcome = probe::run(probe_path, {"policy", start},
                              gui_env({{"DISPLAY", display.name()},
                                       {"PROBE_STEPS", steps.dump()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()}}),
                              std::chrono::seconds(90));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto seen = steps_of(outcome.out);
    const std::string stays = "uri=" + start + " title=start windows=1 dialog=none";

    // Navigation: one row per link, with what the window shows afterwards and
    // what was handed to the browser.
    struct Row {
        const char* step;
        std::string report;
        std::vector<std::string> lines;
    };
    const std::string dialog_line = " folder=" + downloads.string() + " confirms-overwrite=yes";
    const Row rows[] = {
        {"same", "uri=" + own.url("/second") + " title=second windows=1 dialog=none", {}},
        {"away", stays, {"browser " + away}},
        {"closed", stays, {"browser " + closed}},  // fails before any response: still the browser's
        {"local", "uri=tallyvox://localhost/ title=loading windows=1 dialog=none", {}},
        {"mail", stays, {}},
        {"file", stays, {}},
        {"data", stays, {}},
        {"open-away", stays, {"browser " + other.url("/opened")}},
        {"blank-away", stays, {"browser " + away}},
        {"blank-same", stays, {}},
        {"redirect", stays, {"browser " + away}},  // judged where the document comes from
        {"dl-same",
         stays,
         {"download started " + own.url("/file.txt"), "dialog title=Save download name=file.txt" + dialog_line,
          "download ended file://" + (downloads / "file.txt").string()}},
        {"dl-existing-keep",
         stays,
         {"download started " + own.url("/existing.txt"), "dialog title=Save download name=existing.txt" + dialog_line,
          "question A file named “existing.txt” already exists.  Do you want to replace it?", "download cancelled",
          "download ended (nowhere)"}},
        {"dl-existing-replace",
         stays,
         {"download started " + own.url("/existing.txt"), "dialog title=Save download name=existing.txt" + dialog_line,
          "question A file named “existing.txt” already exists.  Do you want to replace it?",
          "download ended file://" + (downloads / "existing.txt").string()}},
        // A download attribute counts for the page's own origin only: this link
        // is a navigation to another origin, which goes to the browser.
        {"dl-away", stays, {"browser " + other.url("/file.txt")}},
        // Started on the own origin, redirected to another one: WebKit drops the
        // download there, and the navigation to the other origin goes to the browser.
        {"dl-redirected",
         stays,
         {"download started " + own.url("/redirect-file"), "download failed Load request cancelled",
          "download ended (nowhere)", "browser " + other.url("/file.txt")}},
        // A link to a data: address is refused before anything starts.
        {"dl-data", stays, {}},
        // A download that a sub-frame of another origin starts.
        {"dl-frame-away",
         stays,
         {"download started " + other.url("/file.txt"), "download cancelled", "download ended (nowhere)"}},

        {"dl-blob", stays, {}},  // checked below: the blob's URL is new every time
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        ASSERT_TRUE(seen.contains(row.step)) << outcome.out << outcome.err;
        const auto& step = seen.at(row.step);
        EXPECT_EQ(step.report, row.report);
        if (std::string(row.step) != "dl-blob") {
            EXPECT_EQ(step.lines, row.lines);
        }
    }
    const auto& blob = seen.at("dl-blob").lines;
    ASSERT_EQ(blob.size(), 3u) << outcome.out;
    EXPECT_TRUE(blob[0].starts_with("download started blob:" + own.url("/"))) << blob[0];
    EXPECT_EQ(blob[1], "dialog title=Save download name=made.txt" + dialog_line);
    EXPECT_EQ(blob[2], "download ended file://" + (downloads / "made.txt").string());

    // The files: saved where the dialog said, kept when the user said so, and
    // nothing from another origin or a data URL.
    EXPECT_EQ(read_text(downloads / "file.txt"), "the server's bytes\n");
    EXPECT_EQ(read_text(downloads / "existing.txt"), "the server's other bytes\n");  // after "Replace"
    EXPECT_EQ(read_text(downloads / "made.txt"), "made by the page\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"existing.txt", "file.txt", "made.txt"}));
    // The sub-frame of another origin loaded inside the page, as the page's own business.
    bool framed = false;
    for (const auto& request : other.requests())
        framed = framed || request.at("path") == "/framed";
    EXPECT_TRUE(framed);
    EXPECT_EQ(outcome.out.find("browser " + other.url("/framed")), std::string::npos);
}

// The launcher the window shell ships with: GIO's default handler for http,
// here a desktop entry of the test's own that records what it was given.
TEST(WindowPolicyInWebKit, a_link_elsewhere_reaches_the_desktops_default_browser)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    const auto home = fs::canonical(dir.path());
    const auto record = home / "browser.log";
    write_file(home / "recorder.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n",
               fs::perms::owner_all);
    write_file(home / "data/applications/tvx-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home / "recorder.sh").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(home / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=tvx-recorder.desktop\n"
               "x-scheme-handler/https=tvx-recorder.desktop\n");

    test_support::TestServer other(
        {.kind = test_support::ServerKind::Http, .routes = {{"/page", {{"body", "<title>other</title>"}}}}});
    const std::string away = other.url("/page?from=tallyvox");
    test_support::TestServer own(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/",
                     {{"headers", {{"Content-Type", "text/html"}}},
                      {"body", "<!doctype html><title>start</title><a id=away href='" + away + "'>away</a>"}}}}});
    const nlohmann::json steps = {{{"name", "away"}, {"script", "document.getElementById('away').click()"}}};
    auto outcome = probe::run(probe_path, {"policy", own.url("/")},
                              gui_env({{"PROBE_STEPS", steps.dump()},
                                       {"PROBE_DEFAULT_BROWSER", "1"},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()}}));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(steps_of(outcome.out).at("away").report, "uri=" + own.url("/") + " title=start windows=1 dialog=none");
    // The desktop starts the browser on its own time.
    for (int i = 0; i < 50 && read_text(record).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_text(record), away + "\n");
    // The other site was asked by the browser alone: the window never loaded it.
    for (const auto& request : other.requests())
        ADD_FAILURE() << "the window requested " << request.dump();
}
