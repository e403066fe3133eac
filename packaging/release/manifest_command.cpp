// tallyvox-release manifest: the release manifest in map form, refused when
// the shell would refuse it.
#include <iostream>
#include <optional>
#include <vector>

#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/manifest_compose.h"
#include "packaging/release/output_file.h"
#include "update/download.h"

namespace release {

// Printed by run_manifest for --help. The option table also knows --allow-http, which this text
// leaves out because check_manifest_line refuses it.
const char* const manifest_help =
    "usage: tallyvox-release manifest --version VERSION [--notes TEXT | --notes-file FILE]\n"
    "           [--date RFC3339] (--pubkey KEY | --no-verify) [--output FILE]\n"
    "           [--allow-unbound] --platform KEY --url URL --signature FILE.minisig\n"
    "           --package FILE [--blockmap-url URL] ...\n"
    "\n"
    "Writes the release manifest (map form) to FILE, or to standard output.\n"
    "\n"
    "  --version VERSION   the release's semantic version (a leading \"v\" is dropped)\n"
    "  --notes TEXT        release notes; --notes-file reads them from FILE\n"
    "  --date RFC3339      publication date, e.g. 2026-12-20T12:00:00Z (default: now, UTC)\n"
    "  --platform KEY      starts a platform entry: linux-x86_64-appimage, linux-x86_64-deb,\n"
    "                      linux-x86_64-rpm or linux-x86_64 (appimage, deb and rpm are\n"
    "                      short for the first three)\n"
    "  --url URL           where the entry's package is downloaded from (https)\n"
    "  --signature FILE    the package's .minisig file, as minisign -S wrote it\n"
    "  --package FILE      the package itself: its signature is verified with --pubkey,\n"
    "                      its own version must be VERSION, and its form must fit the\n"
    "                      platform (an AppImage or a gzip tar holding one, a .deb, an\n"
    "                      .rpm; any of them for linux-x86_64); required unless --no-verify\n"
    "  --blockmap-url URL  where the package's block map (tallyvox-release blockmap) is\n"
    "                      published; AppImage shells then fetch only changed chunks\n"
    "  --pubkey KEY        minisign.pub, a file with its base64, or the base64 itself\n"
    "                      (the value the shell is built with); every signature must be\n"
    "                      made with this key and verify over its package\n"
    "  --no-verify         write the manifest without verifying the signatures and\n"
    "                      packages (no --pubkey or --package needed): only for a feed\n"
    "                      whose packages are checked elsewhere\n"
    "  --allow-unbound     accept signatures whose trusted comment does not bind them to\n"
    "                      a version (made before `tallyvox-release sign` existed)\n"
    "\n"
    "Refused: a version, date or URL that does not parse, a signature file that is\n"
    "not a minisign signature, a signature made with another key than --pubkey, a\n"
    "package whose own version is not VERSION, whose signature does not verify or\n"
    "whose form does not fit its platform, a plain http:// URL (shells fetch\n"
    "packages over https only), a version longer than 256 bytes or notes longer\n"
    "than 64 KiB, a platform given twice, an --output that is a link, a\n"
    "directory, a device or a FIFO, and a signature whose trusted comment is not\n"
    "\"Tallyvox VERSION FILE\" for --version (or binds a file name that the\n"
    "platform's installations refuse).\n";

namespace {

// One --platform and the options that follow it. The key is already in the long form that
// platform_key returns. The other fields are optional so that a missing option can be told from an
// empty value, and a repeated one can be refused.
struct PlatformLine {
    std::string key;
    std::optional<std::string> url, signature, package, blockmap_url;
};

// The command line as it was typed, before anything is read from disk. read_manifest_line fills
// it, check_manifest_line decides whether the options fit together, and load_manifest_inputs turns
// it into a plan. Platforms stay in the order they were given.
struct ManifestLine {
    std::optional<std::string> version, notes, notes_file, date, pubkey, output;
    bool allow_http = false, allow_unbound = false, no_verify = false;
    std::vector<PlatformLine> platforms;
};

// --url, --signature, --package and --blockmap-url belong to the --platform
// before them.
OptionAction platform_value(ManifestLine& line, std::string name, std::optional<std::string> PlatformLine::*slot)
{
    // The member pointer lets one function serve four options. The action keeps a reference to
    // `line`, which must outlive it, and copies the rest. In `--platform deb --url A --platform
    // rpm --url B`, A goes to the deb entry and B to the rpm entry; a second --url before the next
    // --platform is refused.
    return [&line, name, slot](const std::string& value) -> std::expected<void, std::string> {
        if (line.platforms.empty())
            return std::unexpected("--" + name + " must follow the --platform it belongs to");
        PlatformLine& current = line.platforms.back();
        if (current.*slot)
            return std::unexpected("--" + name + " given twice for " + current.key);
        current.*slot = value;
        return {};
    };
}

// Only faults that show while reading options in order are found here, such as a value before its
// --platform or a platform given twice. Missing options are left to check_manifest_line, so that
// --help works without them.
std::expected<void, Failure> read_manifest_line(std::span<const std::string> args, ManifestLine& line, bool& help)
{
    const OptionSpec table[] = {
        {"version", &line.version},
        {"notes", &line.notes},
        {"notes-file", &line.notes_file},
        {"date", &line.date},
        {"pubkey", &line.pubkey},
        {"output", &line.output},
        {"allow-http", &line.allow_http},
        {"allow-unbound", &line.allow_unbound},
        {"no-verify", &line.no_verify},
        {"platform", OptionAction([&line](const std::string& value) -> std::expected<void, std::string> {
             // The name is brought to its long form before the comparison, so `deb` and
             // `linux-x86_64-deb` count as the same platform.
             auto key = platform_key(value);
             if (!key)
                 return std::unexpected(key.error());
             for (const PlatformLine& earlier : line.platforms)
                 if (earlier.key == *key)
                     return std::unexpected("platform " + *key + " given twice");
             // From here on, --url and the other entry options fill this record, until the next
             // --platform adds another.
             line.platforms.push_back({.key = std::move(*key)});
             return {};
         })},
        {"url", platform_value(line, "url", &PlatformLine::url)},
        {"signature", platform_value(line, "signature", &PlatformLine::signature)},
        {"package", platform_value(line, "package", &PlatformLine::package)},
        {"blockmap-url", platform_value(line, "blockmap-url", &PlatformLine::blockmap_url)},
    };
    return bind_options(args, table, &help);
}

// The packages' bytes, which the entries look at, live here.
struct ManifestPlan {
    // The entries hold spans into `packages`. Moving a plan keeps them good, because the byte
    // buffers change owner without changing place; the spans in a copy would still point into the
    // original.
    ManifestInput input;
    std::vector<std::vector<std::uint8_t>> packages;
};

// Runs before any input file is opened. load_manifest_inputs relies on it: it dereferences the
// version and each platform's URL and signature without testing them again.
std::expected<void, Failure> check_manifest_line(const ManifestLine& line)
{
    if (line.allow_http)
        // Gone: a shell built as released refuses a plain-http package URL,
        // so a manifest that needs this option could only fail there.
        return std::unexpected(
            usage_error("--allow-http is no longer accepted: shells fetch packages over "
                        "https only"));
    if (!line.version)
        return std::unexpected(usage_error("--version is required"));
    if (line.platforms.empty())
        return std::unexpected(usage_error("at least one --platform is required"));
    if (line.notes && line.notes_file)
        return std::unexpected(usage_error("give --notes or --notes-file, not both"));
    // Giving both is allowed; --no-verify then wins and the key is not loaded.
    if (!line.pubkey && !line.no_verify)
        return std::unexpected(usage_error("--pubkey is required to verify the signatures (or --no-verify)"));
    for (const PlatformLine& platform : line.platforms) {
        if (!platform.url)
            return std::unexpected(usage_error(platform.key + " has no --url"));
        if (!platform.signature)
            return std::unexpected(usage_error(platform.key + " has no --signature"));
        // With --no-verify a --package may still be given, but its bytes are not read.
        if (!platform.package && !line.no_verify)
            return std::unexpected(usage_error(platform.key + " has no --package to verify its signature over"));
    }
    // Asked this early so that a target which cannot be written is reported before large packages
    // are read and verified. Unlike the faults above, this is not reported as a usage error.
    if (line.output)
        if (auto target = check_output_target(*line.output); !target)
            return std::unexpected(Failure{target.error()});
    return {};
}

// Needs a line that check_manifest_line has accepted. The version, notes, date and key come first,
// so a mistake in one of them is found before any package is read into memory.
std::expected<ManifestPlan, Failure> load_manifest_inputs(const ManifestLine& line)
{
    ManifestPlan plan;
    auto version = release_version(*line.version);
    if (!version)
        return std::unexpected(version.error());
    plan.input.version = *version;
    auto notes = release_notes(line.notes, line.notes_file);
    if (!notes)
        return std::unexpected(notes.error());
    plan.input.notes = std::move(*notes);
    auto date = publication_date(line.date);
    if (!date)
        return std::unexpected(date.error());
    plan.input.pub_date = std::move(*date);
    // Without a key here the input's `pubkey` stays unset, which check_signature takes as having
    // no signature to verify.
    if (line.pubkey && !line.no_verify) {
        auto loaded = load_public_key(*line.pubkey);
        if (!loaded)
            return std::unexpected(Failure{loaded.error()});
        plan.input.pubkey = std::move(*loaded);
    }
    plan.input.unbound = line.allow_unbound ? UnboundSignatures::Allowed : UnboundSignatures::Refused;
    plan.packages.reserve(line.platforms.size());  // the entries' spans point into it
    for (const PlatformLine& platform : line.platforms) {
        // Loaded with --no-verify too, so a file that is not a minisign signature is refused in
        // either mode.
        auto signature = load_signature(*platform.signature);
        if (!signature)
            return std::unexpected(Failure{signature.error()});
        // The package starts out unset, and check_signature skips its checks for such an entry.
        // The block below sets it when there are bytes to check.
        ManifestEntry entry{.key = platform.key,
                            .url = *platform.url,
                            .signature_file = *platform.signature,
                            .signature = std::move(*signature),
                            .package = std::nullopt,
                            .package_file = platform.package.value_or(""),
                            .blockmap_url = platform.blockmap_url};
        if (platform.package && !line.no_verify) {
            auto bytes = read_bytes(*platform.package, update::max_package_bytes);
            if (!bytes)
                return std::unexpected(Failure{bytes.error()});
            plan.packages.push_back(std::move(*bytes));
            // Taken after the move, from the vector that now owns the bytes. `bytes` no longer
            // holds them.
            entry.package = std::span<const std::uint8_t>(plan.packages.back());
        }
        plan.input.entries.push_back(std::move(entry));
    }
    return plan;
}

std::expected<void, Failure> write_manifest(const std::optional<std::string>& output, const std::string& text)
{
    if (!output) {
        std::cout << text;
        // Output is buffered, so a full disk or a closed pipe may only show once it is flushed.
        // Testing the stream before that could report success for a manifest that was never
        // written.
        std::cout.flush();
        if (!std::cout)
            return std::unexpected(Failure{"cannot write the manifest to standard output"});
        return {};
    }
    if (auto written = write_replacing(*output, text, "manifest"); !written)
        return std::unexpected(Failure{written.error()});
    return {};
}

}  // namespace

// The stages run in a fixed order: read the options, check them, load the inputs, compose, write.
// Each one stops the command on failure, and writing comes last, so a refused manifest never
// reaches the output file or standard output.
std::expected<int, Failure> run_manifest(std::span<const std::string> args)
{
    ManifestLine line;
    bool help = false;
    if (auto read = read_manifest_line(args, line, help); !read)
        return std::unexpected(read.error());
    // Comes before the check for required options, so `manifest --help` works by itself.
    if (help) {
        std::cout << manifest_help;
        return 0;
    }
    if (auto checked = check_manifest_line(line); !checked)
        return std::unexpected(checked.error());
    auto plan = load_manifest_inputs(line);
    if (!plan)
        return std::unexpected(plan.error());
    auto text = compose_manifest(plan->input);
    if (!text)
        return std::unexpected(text.error());
    if (auto written = write_manifest(line.output, *text); !written)
        return std::unexpected(written.error());
    return 0;
}

}  // namespace release
