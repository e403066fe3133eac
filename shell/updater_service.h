// The update service: reads and checks its settings from the "updater" entry
// of the plug-in settings when the application is built, so that a rejected
// setting stops start-up before any window exists.
#pragma once

#include <optional>
#include <string_view>

#include "platform/app.h"
#include "update/checker.h"
#include "update/update.h"

namespace shell {

class UpdaterService final : public platform::Service {
public:
    static constexpr std::string_view service_name = "updater";

    std::string_view name() const override { return service_name; }
    std::expected<void, std::string> on_build(const config::AppContext& context) override;
    std::expected<nlohmann::json, std::string> invoke(platform::App& app, std::string_view command,
                                                      const nlohmann::json& args) override;

    // The settings read at build time; set once on_build has succeeded.
    const update::UpdateSettings* settings() const { return settings_ ? &*settings_ : nullptr; }

private:
    std::optional<update::UpdateSettings> settings_;
};

// What a checker of this application is built from: its version and name and
// the process as it started. No on-before-exit hook; the caller adds one if it
// may restart.
update::CheckerInputs checker_inputs(const platform::App& app);

}  // namespace shell
