// The background update task: check the release feed once, ask the user, and
// on consent download, verify, install and restart. It reaches the window
// shell only through the callables it is given, so it runs (and is tested)
// without any window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/checker.h"
#include "update/download.h"
#include "update/install.h"
#include "update/range_download.h"
#include "update/replaceable.h"
#include "update/update.h"

namespace update {

inline constexpr std::string_view update_prompt_title = "Update available";
inline constexpr std::string_view update_prompt_ok = "Update";
inline constexpr std::string_view update_prompt_cancel = "Later";

// "Tallyvox {} is available.\n\n...": the product word is fixed text.
std::string update_prompt_text(std::string_view version);

struct UpdateTaskDeps {
    // A blocking question; true only when the user chose `ok`.
    std::function<bool(std::string_view title, std::string_view text, std::string_view ok, std::string_view cancel)>
        ask;
    // Ends this instance and starts the installation anew; in the application
    // it does not return.
    std::function<void()> restart;

    // The steps themselves, replaceable so that the order and the silence of
    // the task can be shown without a network or a file system.
    std::function<Result<UpdateChecker>(const UpdateSettings&, CheckerInputs)> build_checker = build_update_checker;
    std::function<Result<std::optional<OfferedUpdate>>(const UpdateChecker&)> check = update::check;
    std::function<Result<std::vector<std::uint8_t>>(const OfferedUpdate&, DownloadChunkCallback, std::function<void()>)>
        download = [](const OfferedUpdate& offered, DownloadChunkCallback on_chunk,
                      std::function<void()> on_download_finished) {
            return download_update(offered, std::move(on_chunk), std::move(on_download_finished));
        };
    std::function<Result<void>(const OfferedUpdate&, std::span<const std::uint8_t>)> install =
        [](const OfferedUpdate& offered, std::span<const std::uint8_t> bytes) {
            return install_package(offered, bytes);
        };
    // Whether the offer could be installed here at all; asked before the prompt.
    std::function<Result<void>(const OfferedUpdate&)> replaceable = [](const OfferedUpdate& offered) {
        return check_replaceable(offered);
    };

    // Told one line per step and the reason of every failure, when the user
    // asked for the diagnostic log; unset, the task says nothing.
    std::function<void(std::string_view)> log;
};

// Where the task ended. Nobody reports it: the shell drops it, tests read it.
enum class UpdateTaskEnd {
    CheckerFailed,
    CheckFailed,
    NoUpdate,
    NotReplaceable,  // offered, but this installation cannot be replaced: no prompt
    Declined,
    DownloadFailed,
    InstallFailed,
    Restarted,  // only seen when `restart` returns, as a test's does
};

// Whether a value of TALLYVOX_LOG asks for the update task's log: a list of
// areas separated by commas or white space, of which one is "update".
bool update_log_requested(std::optional<std::string_view> value);

// Runs the task once on the calling thread, which it blocks for the network,
// the prompt and the installation. Every failure and a refusal end it without
// a word.
UpdateTaskEnd run_update_task(const UpdateSettings& settings, CheckerInputs inputs, const UpdateTaskDeps& deps);

}  // namespace update
