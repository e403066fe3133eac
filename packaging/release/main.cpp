// tallyvox-release: the release team's tool for the update feed.
//
//   tallyvox-release manifest ...   write the release manifest
//   tallyvox-release check ...      ask a feed as an installed shell would
//   tallyvox-release blockmap ...   write a package's block map
//   tallyvox-release sign ...       sign packages, bound to their version
//   tallyvox-release rollout ...    change the share a published manifest reaches
//
// Errors go to standard error as one line, with a non-zero exit status.
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "packaging/release/commands.h"

namespace {

constexpr const char* overview =
    "usage: tallyvox-release manifest|check|blockmap|sign|rollout [OPTIONS]\n"
    "\n"
    "  sign       sign packages with the release key, bound to their version\n"
    "  manifest   write the release manifest for signed packages\n"
    "  check      ask a release feed what an installed shell would be offered\n"
    "  blockmap   write the block map of a package, for chunk-wise AppImage updates\n"
    "  rollout    change the share of installations a published manifest reaches\n"
    "\n"
    "tallyvox-release COMMAND --help describes each command.\n";

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr
            << "tallyvox-release: a command is required (manifest, check, blockmap, sign or rollout; see --help)\n";
        return release::exit_usage;
    }
    if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
        std::cout << overview;
        return 0;
    }
    const std::string command = args.front();
    std::span<const std::string> rest(args.begin() + 1, args.end());
    std::expected<int, release::Failure> result;
    // Every input is read within a limit; memory can still run out on a small
    // machine (a package of up to 1 GiB is held whole), which is one line too.
    try {
        if (command == "manifest") {
            result = release::run_manifest(rest);
        } else if (command == "check") {
            result = release::run_check(rest);
        } else if (command == "blockmap") {
            result = release::run_blockmap(rest);
        } else if (command == "sign") {
            result = release::run_sign(rest);
        } else if (command == "rollout") {
            result = release::run_rollout(rest);
        } else {
            std::cerr << "tallyvox-release: unknown command `" << command
                      << "` (manifest, check, blockmap, sign or rollout; see --help)\n";
            return release::exit_usage;
        }
    } catch (const std::bad_alloc&) {
        result = std::unexpected(release::Failure{"out of memory"});
    }
    if (!result) {
        std::cerr << "tallyvox-release " << command << ": " << result.error().message << '\n';
        return result.error().status;
    }
    return *result;
}
