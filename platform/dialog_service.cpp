/*
 * Shows message boxes and file choosers and gives the user's answer back as an ordinary return
 * value. A command's arguments are checked first and gathered into an options struct; a closure
 * then builds the GTK dialog from it on the main thread. The dialog's response handler passes the
 * answer to a `done` callback, which releases the waiting caller. The calling thread is therefore
 * held until the user responds, whether it is a worker or the main thread itself.
 */
#include "platform/dialog_service.h"

#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/app_state.h"
#include "platform_core/bridge_rules.h"

namespace platform {
namespace {

using Json = nlohmann::json;

// Runs `start` on the main thread and waits for the value it hands to `done`.
// `done` may be called from a GTK signal handler long after `start` returned;
// only its first call counts. On the main thread itself the dialog is set up
// at once and the loop is iterated while waiting, so that it can be served at
// all. From a worker the main loop runs `start`; when the loop is not
// running, or ends before the answer came, the caller stays blocked: neither
// answer would be the user's, and the process is on its way out.
template <typename R>
R answer_from_main(std::function<void(std::function<void(R)>)> start)
{
    if (!is_main_thread()) {
        auto answer = main_loop().await<R>(std::move(start));
        if (answer)
            return std::move(*answer);
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    // The slot is shared with the copies of `done` kept in the dialog's signal closure, so it does
    // not depend on this stack frame staying alive.
    auto answer = std::make_shared<std::optional<R>>();
    start([answer](R value) {
        if (!*answer)
            *answer = std::move(value);
    });
    // TRUE sleeps until an event is ready instead of spinning. Whatever else is due on the default
    // context is dispatched here too, so other handlers can run before this call returns.
    while (!*answer)
        g_main_context_iteration(nullptr, TRUE);
    return std::move(**answer);
}

// Connects the dialog's "response" to `on_response`, which gets the response
// id; the dialog is destroyed after it. Closing the dialog by the window
// manager arrives here as GTK_RESPONSE_DELETE_EVENT.
void on_response(GtkWidget* dialog, std::function<void(GtkDialog*, int)> handler)
{
    connect_signal<void(GtkDialog*, int)>(dialog, "response",
                                          [handler = std::move(handler)](GtkDialog* dialog, int response) {
                                              // The handler goes first because it may still read
                                              // from the dialog, as the file chooser's does for
                                              // the selected names.
                                              handler(dialog, response);
                                              gtk_widget_destroy(GTK_WIDGET(dialog));
                                          });
}

// `ask` leaves `type` and `with_cancel` at these defaults, so its question is an info box with
// both buttons.
struct MessageOptions {
    std::string title, text, ok_label, cancel_label;
    GtkMessageType type = GTK_MESSAGE_INFO;
    bool with_cancel = true;
};

// True means the OK response. Cancel, Escape and closing the window all give false, even when
// there is no cancel button.
bool show_message(MessageOptions options)
{
    return answer_from_main<bool>([options = std::move(options)](std::function<void(bool)> done) {
        // The text goes through "%s" because the function takes a printf format: a message such as
        // "100% sure" must not be read as one. No stock buttons are requested, since the caller's
        // labels are added below.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, options.type, GTK_BUTTONS_NONE, "%s",
                                                   options.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
        // Free-standing: with no parent to sit on, it goes to the middle of the screen.
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        if (options.with_cancel)
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
        // Enter then answers OK, and the focus set next puts the keyboard on the same button.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        gtk_widget_grab_focus(ok);
        on_response(dialog, [done](GtkDialog*, int response) { done(response == GTK_RESPONSE_OK); });
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

// Reads an optional string member; an error names the member and the command.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& args, const char* key,
                                                                       std::string_view command)
{
    // A missing member and an explicit null both count as "not given", which is a success holding
    // nullopt; an empty string counts as given. The `contains` test must come before the indexing,
    // as looking up a missing key in a const Json is undefined.
    if (!args.is_object() || !args.contains(key) || args[key].is_null())
        return std::nullopt;
    if (!args[key].is_string())
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                               "`: expected a string");
    return args[key].get<std::string>();
}

// Absent and null both read as false, so unlike with `optional_string` the caller cannot tell "not
// given" from false.
std::expected<bool, std::string> optional_bool(const Json& args, const char* key, std::string_view command)
{
    if (!args.is_object() || !args.contains(key) || args[key].is_null())
        return false;
    if (!args[key].is_boolean())
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                               "`: expected a boolean");
    return args[key].get<bool>();
}

// Extensions are written without the dot: "png" becomes the pattern "*.png".
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

// No filters gives an empty list, and the chooser then gets none. One malformed entry rejects the
// whole list, so a dialog never opens with part of the filters asked for.
std::expected<std::vector<Filter>, std::string> read_filters(const Json& args, std::string_view command)
{
    std::vector<Filter> filters;
    if (!args.is_object() || !args.contains("filters") || args["filters"].is_null())
        return filters;
    const std::string bad =
        "invalid args `filters` for command `" + std::string(command) + "`: expected a list of {name, extensions}";
    const auto& list = args["filters"];
    if (!list.is_array())
        return std::unexpected(bad);
    for (const auto& item : list) {
        // The order of these tests matters: each member is indexed only after `contains` has found
        // it.
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions") ||
            !item["extensions"].is_array())
            return std::unexpected(bad);
        Filter filter{.name = item["name"].get<std::string>(), .extensions = {}};
        for (const auto& ext : item["extensions"]) {
            if (!ext.is_string())
                return std::unexpected(bad);
            filter.extensions.push_back(ext.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// `multiple` also decides the shape of the result, a list or a single path.
struct FileOptions {
    GtkFileChooserAction action;
    std::string title;
    std::optional<std::string> default_path;
    bool multiple = false;
    std::vector<Filter> filters;
};

// The result is null when the user cancels or closes the dialog. Picking /a/b.txt gives
// ["/a/b.txt"] with `multiple` set and "/a/b.txt" without it.
Json choose_files(FileOptions options)
{
    return answer_from_main<Json>([options = std::move(options)](std::function<void(Json)> done) {
        const bool saving = options.action == GTK_FILE_CHOOSER_ACTION_SAVE;
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, options.action, "_Cancel", GTK_RESPONSE_CANCEL,
                                        saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        // With this set, GTK asks before an existing file is replaced, and the accept response
        // arrives only once the user has agreed.
        if (saving)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.default_path) {
            auto file = GRef<GFile>::adopt(g_file_new_for_path(options.default_path->c_str()));
            if (g_file_test(options.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder_file(chooser, file.get(), nullptr);
            } else if (saving) {
                if (auto parent = GRef<GFile>::adopt(g_file_get_parent(file.get())))
                    gtk_file_chooser_set_current_folder_file(chooser, parent.get(), nullptr);
                GChars base(g_file_get_basename(file.get()));
                gtk_file_chooser_set_current_name(chooser, base.get());
            } else {
                gtk_file_chooser_set_file(chooser, file.get(), nullptr);
            }
        }
        for (const auto& filter : options.filters) {
            // The new filter has a floating reference, which the chooser takes over in
            // `gtk_file_chooser_add_filter`; it is not released here.
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& ext : filter.extensions)
                gtk_file_filter_add_pattern(gtk_filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, gtk_filter);
        }
        // Copied out because the response handler runs after this closure has returned and
        // `options` may be gone.
        const bool multiple = options.multiple;
        on_response(dialog, [done, multiple](GtkDialog* dialog, int response) {
            if (response != GTK_RESPONSE_ACCEPT)
                return done(Json());
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            Json paths = Json::array();
            // The list and its strings belong to the caller. They are copied into `paths` and then
            // freed together.
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = files; it; it = it->next)
                paths.push_back(static_cast<char*>(it->data));
            g_slist_free_full(files, g_free);
            if (multiple)
                return done(paths);
            // Files without a local path are left out of the list, so even an accepted choice can
            // be empty; it is then reported as null, like a cancel.
            done(paths.empty() ? Json() : paths.front());
        });
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

}  // namespace

bool DialogService::ask(std::string title, std::string text, std::string ok_label, std::string cancel_label)
{
    return show_message({.title = std::move(title),
                         .text = std::move(text),
                         .ok_label = std::move(ok_label),
                         .cancel_label = std::move(cancel_label)});
}

std::expected<Json, std::string> DialogService::invoke(App& app, std::string_view command, const Json& args)
{
    // Null arguments pass: "open" and "save" then run on defaults alone, while "message" stops at
    // its missing key.
    if (!args.is_null() && !args.is_object())
        return std::unexpected("invalid args for command `" + std::string(command) + "`: expected an object");
    // The title is read before the command is told apart, so a title of the wrong type is reported
    // even for an unknown command.
    auto title = optional_string(args, "title", command);
    if (!title)
        return std::unexpected(title.error());

    if (command == "message") {
        auto message = optional_string(args, "message", command);
        if (!message)
            return std::unexpected(message.error());
        // This tests presence, not content: an empty `message` is accepted.
        if (!*message)
            return std::unexpected(std::string("missing required key `message` for command `message`"));
        auto kind = optional_string(args, "kind", command);
        auto ok = optional_string(args, "okLabel", command);
        auto cancel = optional_string(args, "cancelLabel", command);
        if (!kind)
            return std::unexpected(kind.error());
        if (!ok)
            return std::unexpected(ok.error());
        if (!cancel)
            return std::unexpected(cancel.error());
        GtkMessageType type = GTK_MESSAGE_INFO;
        const std::string kind_text = kind->value_or("info");
        if (kind_text == "warning")
            type = GTK_MESSAGE_WARNING;
        else if (kind_text == "error")
            type = GTK_MESSAGE_ERROR;
        else if (kind_text != "info")
            return std::unexpected(
                "invalid args `kind` for command `message`: expected \"info\", \"warning\" or \"error\"");
        // The cancel button appears exactly when `cancelLabel` was given, even as an empty string.
        // The "" fallback is never shown, since `with_cancel` is false then.
        return Json(show_message({.title = title->value_or(app.context().config.identity.product_name),
                                  .text = **message,
                                  .ok_label = ok->value_or("OK"),
                                  .cancel_label = cancel->value_or(""),
                                  .type = type,
                                  .with_cancel = cancel->has_value()}));
    }
    if (command == "open" || command == "save") {
        const bool saving = command == "save";
        auto default_path = optional_string(args, "defaultPath", command);
        if (!default_path)
            return std::unexpected(default_path.error());
        auto filters = read_filters(args, command);
        if (!filters)
            return std::unexpected(filters.error());
        // Saving does not look at `directory` or `multiple` at all: a `multiple` of "yes" is an
        // error for "open" but is ignored for "save".
        auto directory = saving ? std::expected<bool, std::string>(false) : optional_bool(args, "directory", command);
        auto multiple = saving ? std::expected<bool, std::string>(false) : optional_bool(args, "multiple", command);
        if (!directory)
            return std::unexpected(directory.error());
        if (!multiple)
            return std::unexpected(multiple.error());
        // `directory` changes what "open" picks, not its default title, which stays "Open File".
        const auto action = saving       ? GTK_FILE_CHOOSER_ACTION_SAVE
                            : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
        return choose_files({.action = action,
                             .title = title->value_or(saving ? "Save File" : "Open File"),
                             .default_path = *default_path,
                             .multiple = *multiple,
                             .filters = std::move(*filters)});
    }
    return std::unexpected(bridge::command_not_found_text(command));
}

}  // namespace platform
