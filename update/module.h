// The update machinery as a module of its own ("lib/tallyvox-update.so" in the
// shell's resource directory), loaded only when the update task or the updater's check
// runs. A start then maps only what the window needs: the HTTPS client with
// its TLS, LDAP and SSH libraries, the archive reader and the signature
// library are loaded by the first update step, on a worker thread.
//
// The boundary is this one entry point. The executable hands over what it
// knows (the settings it read when the application was built, the checker's
// inputs, its own packaging marker) and the desktop as callables; the module
// runs the update steps as the task always did. Both sides are built from one
// source tree, so the records cross as they are; `module_abi` refuses a
// module of another build whose records may differ.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "config/marker.h"
#include "tallyvox/version.h"
#include "update/checker.h"
#include "update/client.h"
#include "update/task.h"
#include "update/update.h"

namespace update {

// Below the resource directory. A folder of its own: a shared object right
// in /usr/lib/Tallyvox would make the .deb run ldconfig for a library nobody
// links.
inline constexpr std::string_view module_path_in_resources = "lib/tallyvox-update.so";
inline constexpr const char* module_entry_name = "tallyvox_update_module";

// A blocking question; true only when the user chose `ok`.
using AskUser =
    std::function<bool(std::string_view title, std::string_view text, std::string_view ok, std::string_view cancel)>;

// What the update steps need from the executable. The marker is the
// executable's: the packaging step rewrites it there, never in the module, so
// the module's own copy of it says nothing about this installation.
struct ModuleRequest {
    const UpdateSettings& settings;
    CheckerInputs inputs;
    config::PackagingMarker marker;
    // Other transfer limits than the shipped ones, which only a test build
    // asks for (module_transfer_limits below).
    std::optional<TransferLimits> limits;
};

// The transfer limits the executable hands to the module, none in the
// shipped shell. The module keeps its own copy of every global, so a test
// build that shortens the limits sets them here for the module to take.
inline std::optional<TransferLimits> module_transfer_limits;

struct Module {
    // First, and of a fixed type, so that a module of another build can be
    // told apart before anything else of it is used.
    std::uint64_t abi;
    // The update task, once: check, ask, download, verify, install, restart.
    UpdateTaskEnd (*run_task)(ModuleRequest request, const AskUser& ask, const std::function<void()>& restart);
    // The check alone, as the updater's "check" command asks it.
    Result<std::optional<OfferedUpdate>> (*check)(ModuleRequest request);
};

// The version and the sizes of the records that cross, folded into one word.
// A module of the same version built from other sources (a local change to
// a record) is caught by the sizes as a rule, not always; the packages and
// the build tree always carry the module of their own executable.
consteval std::uint64_t module_abi_of(std::string_view version, std::initializer_list<std::size_t> sizes)
{
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    const auto mix = [&](std::uint64_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (char c : version)
        mix(static_cast<unsigned char>(c));
    for (std::size_t size : sizes)
        for (int shift = 0; shift < 64; shift += 8)
            mix((size >> shift) & 0xff);
    return hash;
}

inline constexpr std::uint64_t module_abi =
    module_abi_of(TALLYVOX_VERSION, {sizeof(Module), sizeof(ModuleRequest), sizeof(UpdateSettings),
                                     sizeof(CheckerInputs), sizeof(OfferedUpdate), sizeof(UpdateError),
                                     sizeof(Result<std::optional<OfferedUpdate>>), sizeof(AskUser)});

}  // namespace update

// Defined by the module only; the shell finds it with dlsym.
extern "C" const update::Module* tallyvox_update_module();
