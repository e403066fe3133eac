/*
 * Runs one update attempt from start to end, with each outside step done by a callable of
 * UpdateTaskDeps. The checker yields an offer, the offer has to pass the replaceability test and
 * get the user's consent, and only then are its bytes downloaded and handed to the installer; the
 * restart comes last. A step that fails or is declined ends the task at once with its own
 * UpdateTaskEnd, so later steps can rely on the earlier ones. The reason of a failure goes only to
 * the optional log.
 */
#include "update/task.h"

#include <algorithm>

namespace update {
namespace {

std::string reason(const UpdateError& error)
{
    return std::string(kind_name(error.kind)) + ": " + error.message;
}

// A URL as the log shows it: without credentials and query, which may hold a
// token (an object store's signed URL does).
std::string where(const base::Url& url)
{
    return url.origin() + url.pathname();
}

}  // namespace

std::string update_prompt_text(std::string_view version)
{
    std::string text = "Tallyvox ";
    text += version;
    text += " is available.\n\nWould you like to update now? The app will restart to apply it.";
    return text;
}

bool update_log_requested(std::optional<std::string_view> value)
{
    if (!value)
        return false;
    constexpr std::string_view separators = ", \t\n";
    std::string_view rest = *value;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(separators);
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // The last word has no separator after it, so npos is cut down to the length of the rest.
        // In "net, update" the first pass takes the 3 characters `net`, the second skips 2
        // separators and matches `update`; `updates` would not match.
        const std::size_t end = std::min(rest.find_first_of(separators), rest.size());
        if (rest.substr(0, end) == "update")
            return true;
        rest.remove_prefix(end);
    }
    return false;
}

UpdateTaskEnd run_update_task(const UpdateSettings& settings, CheckerInputs inputs, const UpdateTaskDeps& deps)
{
    // Callers build each line before deps.log is tested, so the text is composed even when no log
    // is set.
    auto log = [&deps](const std::string& line) {
        if (deps.log)
            deps.log(line);
    };

    log("building the update checker");
    auto checker = deps.build_checker(settings, std::move(inputs));
    if (!checker) {
        log("no update checker: " + reason(checker.error()));
        return UpdateTaskEnd::CheckerFailed;
    }

    for (const base::Url& endpoint : checker->settings.endpoints)
        log("checking " + where(endpoint));
    auto checked = deps.check(*checker);
    if (!checked) {
        log("check failed: " + reason(checked.error()));
        return UpdateTaskEnd::CheckFailed;
    }
    if (!*checked) {
        log("no update offered");
        return UpdateTaskEnd::NoUpdate;
    }
    // Both references point into `checked`, which must therefore stay alive and unchanged until
    // the installation is done.
    const OfferedUpdate& offered = **checked;
    const ReleaseOffer& release = offered.release;
    log("offered " + release.version + " (running " + release.current_version + "): " + where(release.download_url));

    // An update that could never be installed here is not offered at all:
    // otherwise every start would ask, download and fail again.
    if (auto replaceable = deps.replaceable(offered); !replaceable) {
        log("not offered, this installation cannot be replaced: " + reason(replaceable.error()));
        return UpdateTaskEnd::NotReplaceable;
    }

    log("asking the user");
    if (!deps.ask(update_prompt_title, update_prompt_text(release.version), update_prompt_ok, update_prompt_cancel)) {
        log("the user chose not to update");
        return UpdateTaskEnd::Declined;
    }

    // There is no progress display: the user keeps working until the restart.
    log("downloading and verifying " + where(release.download_url));
    auto bytes = deps.download(
        offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!bytes) {
        log("download failed: " + reason(bytes.error()));
        return UpdateTaskEnd::DownloadFailed;
    }

    log("installing " + std::to_string(bytes->size()) + " verified bytes over " + offered.installation.path.string());
    if (auto installed = deps.install(offered, *bytes); !installed) {
        log("installation failed: " + reason(installed.error()));
        return UpdateTaskEnd::InstallFailed;
    }

    log("installed " + release.version + ", restarting");
    // Nothing that matters may follow this call, as in the application it does not return; hence
    // the log line goes first.
    deps.restart();
    return UpdateTaskEnd::Restarted;
}

}  // namespace update
