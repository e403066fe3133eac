/*
 * Locates the update module's shared library, opens it, checks that it fits this build and builds
 * the request its calls take. The first load_update_module call settles the path, preferring one
 * set through use_update_module_at, and stores the outcome; later calls get a copy of it.
 */
#include "shell/update_module.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/app.h"
#include "shell/updater_service.h"

namespace shell {
namespace {

std::filesystem::path& chosen_module_path()
{
    static std::filesystem::path path;
    return path;
}

}  // namespace

void use_update_module_at(std::filesystem::path path)
{
    // Written without a lock, so it must happen before another thread can ask for the module.
    chosen_module_path() = std::move(path);
}

std::expected<std::filesystem::path, std::string> update_module_path(const platform::App& app)
{
    auto resources = app.resource_dir();
    if (!resources)
        return std::unexpected("no resource directory: " + resources.error());
    return *resources / update::module_path_in_resources;
}

std::expected<const update::Module*, std::string> open_update_module(const std::filesystem::path& path)
{
    // Local: the module's symbols stay its own. Now: a module that lacks a
    // library fails here, as an update failure, not later inside a step.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, from which no std::string may be built; the path is the message
        // then.
        const char* why = ::dlerror();
        return std::unexpected("cannot load the update module: " + std::string(why ? why : path.string()));
    }
    using Entry = const update::Module* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, update::module_entry_name));
    // Null when the library has no such entry symbol. The abi number is compared before any other
    // member is used, because a module from another build may lay out the rest differently.
    const update::Module* module = entry ? entry() : nullptr;
    if (!module || module->abi != update::module_abi) {
        ::dlclose(handle);
        return std::unexpected(path.string() + " is not the update module of this build");
    }
    // Never closed: the task's callables and the records it returned may
    // still point into it.
    return module;
}

std::expected<const update::Module*, std::string> load_update_module(const platform::App& app)
{
    static std::once_flag once;
    static std::expected<const update::Module*, std::string> loaded = std::unexpected(std::string());
    // Callers that arrive during the first load wait here until `loaded` is filled. From then on
    // it is only read, so the copy returned below needs no lock.
    std::call_once(once, [&] {
        auto path = chosen_module_path().empty()
                        ? update_module_path(app)
                        : std::expected<std::filesystem::path, std::string>(chosen_module_path());
        loaded = path ? open_update_module(*path) : std::unexpected(path.error());
    });
    return loaded;
}

update::ModuleRequest update_module_request(const platform::App& app, const update::UpdateSettings& settings)
{
    return update::ModuleRequest{
        .settings = settings,
        .inputs = checker_inputs(app),
        .marker = config::packaging_marker(),
        .limits = update::module_transfer_limits,
    };
}

}  // namespace shell
