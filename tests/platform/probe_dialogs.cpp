// The probe's dialog scenarios: the dialog service's question and its file
// dialogs, answered through the X server as a person would.
#include <gdk/gdkx.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/app.h"
#include "platform/app_state.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "tests/platform/probe.h"
#include "tests/support/child.h"
#include "tests/support/x11.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

// Turns each newline into a backslash and an n, so that a description stays on one output line.
// The step of 2 jumps over the pair just written: in "Shall we?\n\nSecond line." the first newline
// is at 9, the search goes on at 11, and the second newline is there, moved on from 10 by the
// replacement.
std::string escaped(std::string text)
{
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
        text.replace(at, 1, "\\n");
    return text;
}

// What answer_dialog needs to know, copied out on the main thread so that the worker touches no
// widget. The later_ pair is the middle of the "Later" button in root-window coordinates, and
// stays 0,0 when no button has that label.
struct DialogView {
    unsigned long xid = 0;
    std::string description;
    int later_x = 0, later_y = 0;
};

// Looks for the dialog on the main thread; nothing until it is on screen.
std::optional<DialogView> find_dialog()
{
    // The callback gets a pointer to this local, so the function must not return before the
    // promise is set; answer.get() sees to that by blocking. A main loop that is held up holds the
    // caller up too.
    std::promise<std::optional<DialogView>> found;
    auto answer = found.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto& found = *static_cast<std::promise<std::optional<DialogView>>*>(data);
            std::optional<DialogView> view;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it; it = it->next) {
                // GTK's list holds hidden windows too. An unmapped dialog cannot take a key or a
                // click yet, so it counts as not found and answer_dialog tries again.
                if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_mapped(GTK_WIDGET(it->data)))
                    continue;
                auto* dialog = GTK_WINDOW(it->data);
                GtkMessageType type = GTK_MESSAGE_OTHER;
                char* text = nullptr;
                // The text comes back as a copy that belongs to the caller, hence the g_free once
                // it is in the description.
                g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
                DialogView result;
                result.xid = xid_of(GTK_WIDGET(dialog));
                result.description = std::string("title=") + gtk_window_get_title(dialog) +
                                     " type=" + (type == GTK_MESSAGE_INFO ? "info" : "other") +
                                     " parent=" + (gtk_window_get_transient_for(dialog) ? "some" : "none") +
                                     " text=" + escaped(text ? text : "");
                g_free(text);
                // The buttons sit together in the dialog's action area.
                GtkWidget* area =
                    gtk_widget_get_parent(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
                // A new list of borrowed widgets: the list is freed below, the buttons are not.
                GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
                result.description += " buttons=";
                for (GList* b = buttons; b; b = b->next) {
                    const char* label = gtk_button_get_label(GTK_BUTTON(b->data));
                    result.description += std::string(label ? label : "?") + (b->next ? "," : "");
                    if (label && std::string(label) == "Later") {
                        GtkAllocation allocation;
                        gtk_widget_get_allocation(GTK_WIDGET(b->data), &allocation);
                        int root_x = 0, root_y = 0;
                        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(b->data)), &root_x, &root_y);
                        // A GtkButton draws in the window around it, so the origin is that
                        // window's and the allocation counts from there. With an origin of 300, an
                        // allocation x of 40 and a width of 100 the click lands at 300 + 40 + 50 =
                        // 390.
                        result.later_x = root_x + allocation.x + allocation.width / 2;
                        result.later_y = root_y + allocation.y + allocation.height / 2;
                    }
                }
                g_list_free(buttons);
                view = result;
            }
            g_list_free(toplevels);
            // Set whether or not a dialog was found: an empty optional also releases the waiting
            // thread.
            found.set_value(view);
            return G_SOURCE_REMOVE;
        },
        &found);
    return answer.get();
}

// Answers the open dialog the way a person (or a window manager) would.
void answer_dialog(const std::string& how)
{
    std::optional<DialogView> dialog;
    // Sleeps before each look, so 100 tries give the dialog about ten seconds, plus the time the
    // main loop takes to reply.
    for (int i = 0; i < 100 && !dialog; ++i) {
        std::this_thread::sleep_for(100ms);
        dialog = find_dialog();
    }
    if (!dialog)
        return say("no dialog appeared");
    say("dialog " + dialog->description);
    std::this_thread::sleep_for(200ms);  // let it settle, as eyes would
    // Stays 0 for wm-delete and for an unknown `how`, so the message below speaks for the key
    // presses and the click alone.
    int status = 0;
    if (how == "return")
        status = test_support::focus_and_press(dialog->xid, "Return");
    else if (how == "escape")
        status = test_support::focus_and_press(dialog->xid, "Escape");
    else if (how == "click-later")
        status = test_support::click_at(dialog->later_x, dialog->later_y);
    else if (how == "wm-delete")
        send_wm_delete(dialog->xid);
    if (status != 0)
        say("could not answer the dialog: " + how);
}

// The X window of the mapped top-level window titled `title` (0 when there is
// none) and, for a file chooser, the file it would answer with now.
struct TitledWindow {
    unsigned long xid = 0;
    std::string chosen;
};

// Asks the main thread as find_dialog does and blocks for the reply. If several mapped windows
// bear the title, the last one in GTK's list gives the xid.
TitledWindow find_window_titled(const std::string& title)
{
    std::promise<TitledWindow> found;
    auto answer = found.get_future();
    // The callback takes a single pointer, so the title and the promise travel together; both live
    // in this frame until answer.get() returns.
    struct Query {
        std::string title;
        std::promise<TitledWindow>* found;
    } query{title, &found};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto& query = *static_cast<Query*>(data);
            TitledWindow result;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it; it = it->next) {
                auto* window = GTK_WINDOW(it->data);
                const char* title = gtk_window_get_title(window);
                if (!title || query.title != title || !gtk_widget_get_mapped(GTK_WIDGET(window)))
                    continue;
                result.xid = xid_of(GTK_WIDGET(window));
                if (GTK_IS_FILE_CHOOSER(window)) {
                    auto* chooser = GTK_FILE_CHOOSER(window);
                    char* file = gtk_file_chooser_get_filename(chooser);
                    if (file)
                        result.chosen = file;
                    g_free(file);
                    // A file to be saved need not exist yet, so its path is put together from the
                    // folder and the typed name: /tmp and report.txt give /tmp/report.txt. If
                    // either is missing, the filename read above stands.
                    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                        char* folder = gtk_file_chooser_get_current_folder(chooser);
                        char* name = gtk_file_chooser_get_current_name(chooser);
                        if (folder && name)
                            result.chosen = std::string(folder) + "/" + name;
                        g_free(folder);
                        g_free(name);
                    }
                }
            }
            g_list_free(toplevels);
            query.found->set_value(result);
            return G_SOURCE_REMOVE;
        },
        &query);
    return answer.get();
}

// A file dialog through the service's commands, answered from the keyboard.
void file_dialog(platform::App app, const std::string& how)
{
    const std::string dir = std::getenv("PROBE_DIR") ? std::getenv("PROBE_DIR") : "/tmp";
    const bool save = how.starts_with("save");
    const std::string expected = dir + (save ? "/report.txt" : "/existing.txt");
    // Started before the dialog is opened: invoke below returns with the answer, so it cannot come
    // back until something has answered the dialog.
    platform::tasks::spawn([how, save, expected] {
        // The chooser fills in its folder and selection asynchronously: keys
        // pressed before that would answer something else.
        TitledWindow window;
        // Up to 150 looks, about 15 seconds. A window that is there but does not show the expected
        // file yet keeps the loop going.
        for (int i = 0; i < 150 && (!window.xid || window.chosen != expected); ++i) {
            std::this_thread::sleep_for(100ms);
            window = find_window_titled(save ? "Probe save" : "Probe open");
        }
        if (!window.xid)
            return say("no file dialog appeared");
        // A wrong file is reported, but the key is pressed all the same: otherwise the dialog
        // would stay open and invoke would go on waiting.
        if (window.chosen != expected)
            say("file dialog shows " + window.chosen);
        const std::string key = how.ends_with("escape") ? "Escape" : "Return";
        if (test_support::focus_and_press(window.xid, key) != 0)
            say("could not press " + key);
    });
    auto* dialogs = app.service<platform::DialogService>();
    // The titles must match those the task above searches for.
    nlohmann::json args = save ? nlohmann::json{{"title", "Probe save"}, {"defaultPath", dir + "/report.txt"}}
                               : nlohmann::json{{"title", "Probe open"},
                                                {"defaultPath", dir + "/existing.txt"},
                                                {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}};
    auto answer = dialogs->invoke(app, save ? "save" : "open", args);
    say("file answer " + (answer ? answer->dump() : "error " + answer.error()));
    app.request_exit(0);
}

}  // namespace

// The question and its answer need two tasks: ask holds its own until it has an answer, while the
// other polls through find_dialog, which needs the main loop free to serve it.
void dialog_ready(platform::App& app)
{
    platform::tasks::spawn([how = std::string(action)] { answer_dialog(how); });
    platform::App handle = app;
    platform::tasks::spawn([handle]() mutable {
        auto* dialogs = handle.service<platform::DialogService>();
        const bool yes = dialogs->ask("Probe question", "Shall we?\n\nSecond line.", "Update", "Later");
        say(std::string("answer ") + (yes ? "true" : "false"));
        handle.request_exit(0);
    });
}

// Keeps the wait for the answer off the main thread, which find_window_titled needs for its
// callback.
void file_dialog_ready(platform::App& app)
{
    platform::App handle = app;
    platform::tasks::spawn([handle, how = action] { file_dialog(handle, how); });
}

}  // namespace probe
