// Finds and loads the update module (update/module.h) on first use. A start
// never calls this; the update task and the updater's check do, on their own
// threads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "update/module.h"

namespace platform {
class App;
}

namespace shell {

// <resource directory>/lib/tallyvox-update.so: the resource directory is the
// executable's own directory in a development build tree, <prefix>/lib/Tallyvox
// in an installation, and the same below the mount or the extraction of an
// AppImage.
std::expected<std::filesystem::path, std::string> update_module_path(const platform::App& app);

// The loaded module, or why there is none (missing, not loadable, of another
// build). Loaded once per process and never unloaded; a failure is kept too,
// so that it is not retried at every check.
std::expected<const update::Module*, std::string> load_update_module(const platform::App& app);

// For a program that is not laid out as the shell is (a test's probe beside
// its tests): the module to load instead of the one in its resource
// directory. Called before the first update step, or it has no effect.
void use_update_module_at(std::filesystem::path path);

// The module at `path`: what load_update_module does once it knows where.
std::expected<const update::Module*, std::string> open_update_module(const std::filesystem::path& path);

// The request for a module call: the settings, the checker's inputs of this
// application and this executable's packaging marker.
update::ModuleRequest update_module_request(const platform::App& app, const update::UpdateSettings& settings);

}  // namespace shell
