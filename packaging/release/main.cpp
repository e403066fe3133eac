// tallyvox-release: the release team's tool for the update feed.
//
//   tallyvox-release manifest ...   write the release manifest
//   tallyvox-release check ...      ask a feed as an installed shell would
//   tallyvox-release blockmap ...   write a package's block map
//   tallyvox-release sign ...       sign packages, bound to their version
//   tallyvox-release publish ...    make a whole signed release folder
//
// Errors go to standard error as one line, with a non-zero exit status.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "packaging/release/commands.h"

namespace {

constexpr const char* overview =
    "usage: tallyvox-release publish|sign|manifest|check|blockmap [OPTIONS]\n"
    "\n"
    "  publish    make a release folder: packages, signatures, block maps, manifest\n"
    "  sign       sign packages with the release key, bound to their version\n"
    "  manifest   write the release manifest for signed packages\n"
    "  check      ask a release feed what an installed shell would be offered\n"
    "  blockmap   write the block map of a package, for chunk-wise AppImage updates\n"
    "\n"
    "tallyvox-release COMMAND --help describes each command.\n";

struct Command {
    std::string_view name;
    std::expected<int, release::Failure> (*run)(std::span<const std::string>);
};
constexpr Command commands[] = {
    {"publish", release::run_publish}, {"sign", release::run_sign},         {"manifest", release::run_manifest},
    {"check", release::run_check},     {"blockmap", release::run_blockmap},
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr
            << "tallyvox-release: a command is required (publish, sign, manifest, check or blockmap; see --help)\n";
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
        const auto found =
            std::find_if(std::begin(commands), std::end(commands), [&](const Command& c) { return c.name == command; });
        if (found == std::end(commands)) {
            std::cerr << "tallyvox-release: unknown command `" << command
                      << "` (publish, sign, manifest, check or blockmap; see --help)\n";
            return release::exit_usage;
        }
        result = found->run(rest);
    } catch (const std::bad_alloc&) {
        // check's failures are all 2, which a script tells from "no update".
        result = std::unexpected(release::Failure{"out of memory", command == "check" ? 2 : 1});
    }
    if (!result) {
        std::cerr << "tallyvox-release " << command << ": " << result.error().message << '\n';
        return result.error().status;
    }
    return *result;
}
