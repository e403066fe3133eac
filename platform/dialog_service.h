// The message-dialog service "dialog": blocking questions to the user, and the
// "message", "open" and "save" commands. Dialogs run on the main thread; the
// caller, normally a worker thread, waits for the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform {

class DialogService final : public Service {
public:
    static constexpr std::string_view service_name = "dialog";
    std::string_view name() const override { return service_name; }

    // An information-level dialog with no parent and two buttons; blocks until
    // it is answered. True only for the affirmative button: the cancel button,
    // closing the dialog and any other answer give false. If the event loop
    // ends first, the caller stays blocked (the process is ending anyway).
    bool ask(std::string title, std::string text, std::string ok_label, std::string cancel_label);

    // "message": {message, title?, kind? ("info"|"warning"|"error"), okLabel?,
    //             cancelLabel?} -> true when the affirmative button was chosen.
    // "open": {title?, directory?, multiple?, defaultPath?, filters?} -> null,
    //         a path or (multiple) a list of paths.
    // "save": {title?, defaultPath?, filters?} -> null or a path.
    // filters: [{name, extensions: ["png", ...]}].
    std::expected<nlohmann::json, std::string> invoke(App& app, std::string_view command,
                                                      const nlohmann::json& args) override;
};

}  // namespace platform
