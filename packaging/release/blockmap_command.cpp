// tallyvox-release blockmap: the block map of a package, published beside it
// so that installed AppImages fetch only the chunks they lack.
#include <filesystem>
#include <iostream>
#include <optional>

#include "packaging/release/commands.h"
#include "packaging/release/file_delta_source.h"
#include "packaging/release/key_text.h"
#include "packaging/release/output_file.h"
#include "update/blockmap.h"
#include "update/blockmap_writer.h"
#include "update/download.h"

namespace release {

const char* const blockmap_help =
    "usage: tallyvox-release blockmap --package FILE --output FILE.blockmap\n"
    "           [--delta-from PREVIOUS.AppImage]\n"
    "\n"
    "Cuts the package into content-defined chunks (about 8 KiB each) and writes\n"
    "their lengths and the leading bytes of their BLAKE2b-256 hashes, with the\n"
    "package's length, Brotli-compressed to the output file (block map format 2). Publish it beside the package and name its URL with\n"
    "--blockmap-url in `tallyvox-release manifest`. The map needs no signature:\n"
    "the shell checks the package it assembles with the package's own.\n"
    "\n"
    "  --delta-from FILE   the previous release's AppImage: for each file that\n"
    "                      changed since, the map also carries a patch against\n"
    "                      the old file and the blocks it rebuilds, so that a\n"
    "                      shell with that release installed fetches the patch\n"
    "                      instead of the file's new blocks\n";

// Checks the options, loads the package and the optional previous release whole into memory, lets
// blockmap_file build the map, and writes the output last, so a failure in any earlier step leaves
// the output file unwritten.
std::expected<int, Failure> run_blockmap(std::span<const std::string> args)
{
    std::optional<std::string> package_path, output, previous_path;
    const OptionSpec table[] = {
        {"package", &package_path},
        {"output", &output},
        {"delta-from", &previous_path},
    };
    // Help is answered before the required options are looked at, so --help works alone on the
    // line.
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
    // Tested before the packages are read, so an output path that is refused costs no loading or
    // chunking.
    if (auto target = check_output_target(*output); !target)
        return std::unexpected(Failure{target.error()});

    auto package = read_bytes(*package_path, update::max_package_bytes);
    if (!package)
        return std::unexpected(Failure{package.error()});
    // Stays empty without --delta-from, which blockmap_file takes to mean that no deltas are
    // wanted.
    std::vector<std::uint8_t> previous;
    if (previous_path) {
        auto read = read_bytes(*previous_path, update::max_package_bytes);
        if (!read)
            return std::unexpected(Failure{read.error()});
        // An empty file has to be refused here: blockmap_file could not tell it from a left out
        // --delta-from and would return a map without deltas and without an error.
        if (read->empty())
            return std::unexpected(Failure{*previous_path + " is empty"});
        previous = std::move(*read);
    }
    auto encoded = blockmap_file(*package, *package_path, previous);
    if (!encoded)
        return std::unexpected(encoded.error());
    // Only a view of the bytes in encoded, which must outlive the write.
    const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    if (auto written = write_replacing(*output, bytes, "block map"); !written)
        return std::unexpected(Failure{written.error()});
    return 0;
}

// Chunks the package, adds the delta section if there is a previous release, encodes the result,
// and drops the deltas again if they make it too long. The previous release is optional help, yet
// a failure to compute the deltas fails the whole call; only their size leads to a map without
// them.
std::expected<std::vector<std::uint8_t>, Failure> blockmap_file(std::span<const std::uint8_t> package,
                                                                std::string_view shown,
                                                                std::span<const std::uint8_t> previous)
{
    if (package.empty())
        return std::unexpected(Failure{std::string(shown) + " is empty"});
    // Comes before the chunking, so make_blockmap is never given a length beyond what the format
    // can hold.
    if (package.size() > update::max_blockmap_package_length)
        return std::unexpected(Failure{std::string(shown) + " is larger than a block map can describe"});
    update::BlockMap map = update::make_blockmap(package);
    if (!previous.empty()) {
        update::FileDeltaReport report;
        auto section = file_delta_section(package, previous, &report);
        if (!section)
            return std::unexpected(
                Failure{"cannot make the file deltas of " + std::string(shown) + ": " + section.error()});
        map.file_delta = std::move(*section);
        // Printed before the encoded size is known, so this summary may be followed by the line
        // saying that the deltas were left out.
        std::cout << shown << ": " << report.files << " changed files with a patch of " << report.patch_bytes
                  << " bytes in all, rebuilding " << report.blocks << " blocks (" << report.block_bytes << " bytes); "
                  << report.blocks_left << " blocks left to fetch";
        if (report.files_too_large)
            std::cout << ", of " << report.files_too_large << " files too large for a patch";
        std::cout << '\n';
    }
    auto encoded = update::encode_blockmap(map);
    // Shells refuse longer maps; they then fetch the chunks without deltas.
    if (encoded.size() > update::max_blockmap_size && !map.file_delta.empty()) {
        std::cout << shown << ": the file deltas would make the map longer than shells read; left out\n";
        // Only the delta section is dropped; the chunk list made from the package stays, so the
        // map has to be encoded anew. The new size is not compared here, and the decoding below is
        // the last check on it.
        map.file_delta.clear();
        encoded = update::encode_blockmap(map);
    }
    // The shell's own reader has the last word, as for the manifest.
    if (auto read = update::decode_blockmap(encoded); !read)
        return std::unexpected(Failure{"the shell would refuse this block map: " + read.error()});
    // These are the very bytes that were just decoded, so nothing may change them between that
    // check and the write.
    return encoded;
}

}  // namespace release
