// tallyvox-release blockmap: the block map of a package, published beside it
// so that installed AppImages fetch only the chunks they lack.
#include <filesystem>
#include <iostream>
#include <optional>

#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/output_file.h"
#include "update/blockmap.h"
#include "update/download.h"

namespace release {

const char* const blockmap_help =
    "usage: tallyvox-release blockmap --package FILE --output FILE.blockmap\n"
    "\n"
    "Cuts the package into content-defined chunks (about 64 KiB each) and writes\n"
    "their offsets, lengths and BLAKE2b-256 hashes, with the package's length, to\n"
    "the output file. Publish it beside the package and name its URL with\n"
    "--blockmap-url in `tallyvox-release manifest`. The map needs no signature:\n"
    "the shell checks the package it assembles with the package's own.\n";

std::expected<int, Failure> run_blockmap(std::span<const std::string> args)
{
    std::optional<std::string> package_path, output;
    const OptionSpec table[] = {
        {"package", &package_path},
        {"output", &output},
    };
    auto help = bind_options_or_help(args, table);
    if (!help)
        return std::unexpected(help.error());
    if (*help) {
        std::cout << blockmap_help;
        return 0;
    }
    if (!package_path)
        return std::unexpected(usage_error("--package is required"));
    if (!output)
        return std::unexpected(usage_error("--output is required"));
    if (auto target = check_output_target(*output); !target)
        return std::unexpected(Failure{target.error()});

    auto package = read_bytes(*package_path, update::max_package_bytes);
    if (!package)
        return std::unexpected(Failure{package.error()});
    auto encoded = blockmap_file(*package, *package_path);
    if (!encoded)
        return std::unexpected(encoded.error());
    const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    if (auto written = write_replacing(*output, bytes, "block map"); !written)
        return std::unexpected(Failure{written.error()});
    return 0;
}

std::expected<std::vector<std::uint8_t>, Failure> blockmap_file(std::span<const std::uint8_t> package,
                                                                std::string_view shown)
{
    if (package.empty())
        return std::unexpected(Failure{std::string(shown) + " is empty"});
    if (package.size() > update::max_blockmap_package_length)
        return std::unexpected(Failure{std::string(shown) + " is larger than a block map can describe"});
    auto encoded = update::encode_blockmap(update::make_blockmap(package));
    // The shell's own reader has the last word, as for the manifest.
    if (auto read = update::decode_blockmap(encoded); !read)
        return std::unexpected(Failure{"the shell would refuse this block map: " + read.error()});
    return encoded;
}

}  // namespace release
