#include "platform/relaunch.h"

#include "base/child_process.h"

namespace platform {

bool spawn_installation(const ProcessStart& start)
{
    auto program = start.installation_path();
    if (!program)
        return false;
    const std::string path = program->string();

    std::vector<std::string> argv{path};
    for (std::size_t i = 1; i < start.args.size(); ++i)
        argv.push_back(start.args[i]);

    auto child = base::Child::spawn({
        .argv = std::move(argv),
        .lookup = base::ProgramLookup::AsGiven,
        // The new instance gets the standard streams and nothing else of ours:
        // an inherited descriptor (the old server's input pipe, WebKit's
        // sockets) would keep the old instance's resources alive in it.
        .other_descriptors = base::OtherDescriptors::Closed,
        // GLib and WebKit block or ignore some signals in their threads; the
        // new program starts with the defaults, as if the user had started it.
        .signal_mask = base::SignalMask::Empty,
        .signal_defaults = base::SignalDefaults::All,
    });
    if (!child)
        return false;
    // The new instance outlives this one: nobody here waits for it.
    child->release();
    return true;
}

}  // namespace platform
