// A small application on the window shell for the bridge tests: it opens the
// windows a scenario names, waits until each has loaded, runs the scenario's scripts
// one after another in their windows' pages (as async function bodies, so
// they can await the bridge) and prints one JSON line per script:
//   {"case": 0, "value": ...}   or   {"case": 0, "exception": "..."}
// then "done", and exits. The services are the shipped shell's.
//
//   bridge_probe SCENARIO.json
//   scenario: {"windows": [{"label": "main", "url": "tallyvox://localhost/"}],
//          "cases": [{"window": "main", "js": "return 1"}, {"close": "main"}],
//          "update_endpoint": "https://127.0.0.1:1/x/updates/latest.json",
//          "answer_dialogs": true}
// With "answer_dialogs", every message dialog that appears is answered with
// its affirmative button and reported as a line "dialog <title>".
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/app_state.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "shell/context_thread.h"
#include "shell/update_module.h"
#include "shell/updater_service.h"

namespace {

using Json = nlohmann::json;

void say(const std::string& line)
{
    std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

struct Run {
    platform::App app;
    Json scenario;
    std::size_t loaded = 0;
    std::size_t next_case = 0;
};

Run* run_state = nullptr;

void run_next();

void on_case_done(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Json line{{"case", run_state->next_case}};
    if (value) {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        line["value"] = json ? Json::parse(json, nullptr, false) : Json();
        g_free(json);
        g_object_unref(value);
    } else {
        line["exception"] = error ? error->message : "unknown";
        if (error)
            g_error_free(error);
    }
    say(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    ++run_state->next_case;
    run_next();
}

void run_next()
{
    auto& run = *run_state;
    const auto& cases = run.scenario["cases"];
    if (run.next_case >= cases.size()) {
        say("done");
        run.app.request_exit(0);
        return;
    }
    const auto& item = cases[run.next_case];
    auto& state = platform::state_of(run.app);
    if (item.contains("close")) {
        // Closes a window as its case, with whatever its page left pending.
        if (GtkWidget* window = platform::window_by_label(state, item["close"].get<std::string>()))
            gtk_widget_destroy(window);
        say(Json{{"case", run.next_case}, {"value", "closed"}}.dump());
        ++run.next_case;
        g_timeout_add(
            200,
            [](gpointer) -> gboolean {
                run_next();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return;
    }
    WebKitWebView* view = platform::web_view_of(platform::window_by_label(state, item["window"].get<std::string>()));
    const std::string js = item["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_case_done, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || std::string(uri) == "about:blank")
        return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
    if (++run_state->loaded == run_state->scenario["windows"].size())
        run_next();
}

std::expected<void, std::string> setup(platform::App& app)
{
    auto& state = platform::state_of(app);
    for (const auto& window : run_state->scenario["windows"]) {
        const auto label = window["label"].get<std::string>();
        auto built = platform::WindowBuilder(app, label, window["url"].get<std::string>()).inner_size(400, 300).build();
        if (!built)
            return std::unexpected(built.error());
        g_signal_connect(platform::web_view_of(platform::window_by_label(state, label)), "load-changed",
                         G_CALLBACK(on_load_changed), nullptr);
    }
    if (run_state->scenario.value("answer_dialogs", false)) {
        // Stands in for the user: a message dialog that appears is answered
        // with its affirmative button.
        g_timeout_add(
            50,
            [](gpointer) -> gboolean {
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item; item = item->next) {
                    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                        say("dialog " + std::string(gtk_window_get_title(GTK_WINDOW(item->data))));
                        gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
                    }
                }
                g_list_free(windows);
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
    g_timeout_add_seconds(
        40,
        [](gpointer) -> gboolean {
            say("timeout");
            std::_Exit(3);
        },
        nullptr);
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: bridge_probe SCENARIO.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    Json scenario = Json::parse(in, nullptr, false);
    if (scenario.is_discarded()) {
        std::cerr << "bad scenario\n";
        return 2;
    }

    auto context = shell::create_context();
    if (!context) {
        std::cerr << context.error().message << "\n";
        return 2;
    }
    if (scenario.contains("update_endpoint"))
        context->config.plugins.at("updater")["endpoints"] =
            nlohmann::ordered_json::array({scenario["update_endpoint"]});

    // The probe lies beside its tests, not in a resource directory of the shell.
    shell::use_update_module_at(TVX_UPDATE_MODULE);
    platform::Builder builder;
    builder.plugin(std::make_unique<shell::UpdaterService>());
    builder.plugin(std::make_unique<platform::ProcessService>());
    builder.plugin(std::make_unique<platform::DialogService>());
    builder.setup(setup);
    auto application = std::move(builder).build(std::move(*context));
    if (!application) {
        std::cerr << application.error() << "\n";
        return 2;
    }
    run_state = new Run{application->handle(), std::move(scenario)};
    application->run(nullptr);
}
