// tallyvox-release publish: one command from a directory of built packages to
// a folder that can be uploaded as it is: every package copied, signed with
// the binding comment, a block map beside each AppImage, and the manifest,
// which is written last, so that nothing it names can be missing. Everything
// is read and checked, and every signature verified with the public key,
// before the first file is written.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/url.h"
#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/manifest_compose.h"
#include "packaging/release/output_file.h"
#include "packaging/release/package_form.h"
#include "packaging/release/package_version.h"
#include "packaging/release/signing.h"
#include "update/binding.h"
#include "update/download.h"

namespace release {

// Runs a release as a chain of stages, each of which starts only when the one before it succeeded.
// The options become a PublishPlan, the packages are found and read into that plan, the signatures
// and the manifest are composed in memory, and the result is written out. The plan is the shared
// state and is filled in place, so the order is fixed: reading compares packages with the version
// set earlier, and composing needs their bytes. The first Failure ends the run and goes back to
// the caller of run_publish.
const char* const publish_help =
    "usage: tallyvox-release publish --version VERSION --packages DIR --secret-key FILE\n"
    "           --pubkey KEY --base-url URL --output RELEASE_DIR [--notes-file FILE]\n"
    "           [--password-fd N] [--date RFC3339] [--rollout-percent P]\n"
    "           [--rollout-start RFC3339 --rollout-days D] [--previous MANIFEST]\n"
    "           [--delta-from PREVIOUS.AppImage]\n"
    "\n"
    "Makes a release folder from the packages in DIR (files named *.AppImage,\n"
    "*.AppImage.tar.gz, *.deb and *.rpm; at most one of each kind): each package\n"
    "copied under its own name, FILE.minisig beside it, FILE.blockmap beside each\n"
    "AppImage, and latest.json, the manifest, whose URLs are URL/FILE. Upload the\n"
    "folder's files in that order too, latest.json last.\n"
    "\n"
    "  --version VERSION   the release's semantic version; every package must be of\n"
    "                      this version itself\n"
    "  --packages DIR      the built packages\n"
    "  --secret-key FILE   the release secret key (see `tallyvox-release sign`)\n"
    "  --pubkey KEY        the public key the shells are built with: the secret key\n"
    "                      must be its own, and every signature is verified with it\n"
    "  --base-url URL      where the folder's files will be served from (https)\n"
    "  --output DIR        the release folder, made when missing\n"
    "  --notes-file FILE   release notes for the manifest\n"
    "  --password-fd N     read the key's password from descriptor N\n"
    "  --date RFC3339      publication date (default: now, UTC)\n"
    "  --delta-from FILE   the previous release's AppImage: the AppImage's block map\n"
    "                      also carries a patch of each file changed since, which\n"
    "                      shells with that release installed fetch instead of the\n"
    "                      file's new blocks (see `tallyvox-release blockmap`)\n"
    "\n"
    "The password is asked for once, after every package has been read and checked.\n"
    "Nothing is written when anything fails.\n";

namespace {

// Used for the check of existing targets, for the write and for the closing message, so the name
// that is checked is the name that is written.
constexpr std::string_view manifest_name = "latest.json";

// The command line as typed. An empty optional means the option was not given, which is how
// check_publish_line tells a missing option from an empty value.
struct PublishLine {
    std::optional<std::string> version, packages, key_file, pubkey, base_url, output, notes_file, password_fd, date,
        delta_from;
    // Bound through rollout_option_rows and copied into the manifest input as it is; no rollout
    // value is judged in this command's own code.
    RolloutOptions rollout;
};

// Filled in two steps: find_packages sets name and platform, read_packages adds bytes and the
// block map. The manifest entries made later hold spans over `bytes`, so a Package must not be
// changed or moved once compose_release has run.
struct Package {
    std::string name;
    std::string platform;  // its key in the manifest
    std::vector<std::uint8_t> bytes;
    std::optional<std::vector<std::uint8_t>> blockmap;  // for an AppImage
};

// Everything the later stages need, in checked form. It owns the package bytes that
// manifest.entries refers to, so it has to stay in place until the release is written.
struct PublishPlan {
    ManifestInput manifest;
    KeyInputs key;
    std::string base_url;  // ends with "/"
    std::filesystem::path packages_dir, output;
    std::optional<std::filesystem::path> delta_from;
    std::vector<Package> packages;
};

// Names that go into URLs and trusted comments as they are.
bool is_plain_name(std::string_view name)
{
    // The explicit ASCII ranges keep the answer independent of the locale and refuse every byte of
    // a non-ASCII character. Spaces, "/", "%", "?" and "#" fail too, so a name can be appended to
    // the base URL without escaping: "app_1.2.0~beta.1_amd64.deb" passes, "my app.deb" does not. A
    // leading dot is refused, which also rules out "." and "..".
    return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+' || c == '~';
    });
}

// Returns the parser's own spelling of the URL, not the text given, with exactly one promise
// added: it ends with "/". A base whose path is "/dl" comes back as "/dl/", so that appending
// "x.deb" gives "/dl/x.deb" and not "/dlx.deb".
std::expected<std::string, Failure> base_url_of(const std::string& given)
{
    auto url = base::Url::parse(given);
    if (!url)
        return std::unexpected(Failure{"the base URL does not parse: " + url.error().message});
    if (url->protocol() != "https:")
        return std::unexpected(Failure{"the base URL must be https (shells fetch over https only): " + url->href()});
    std::string text = url->href();
    // File names are appended to this text; after a "?" or "#" they would land in the query or
    // fragment and no longer name a file on the server.
    if (text.find_first_of("?#") != std::string::npos)
        return std::unexpected(Failure{"the base URL must have no query or fragment: " + text});
    return text.ends_with('/') ? text : text + "/";
}

// A directory that does not exist yet passes, since write_release opens the output later. The
// status is taken without following links, so a symbolic link is refused even when it leads to a
// directory.
std::expected<void, Failure> check_output_directory(const std::filesystem::path& directory)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(directory, error);
    // A missing path may be reported through the error code as well as in the status, and it is a
    // normal case here. Other errors, such as a parent that cannot be searched, end the run.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(Failure{"cannot look at " + directory.string() + ": " + error.message()});
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        return std::unexpected(Failure{directory.string() + " is not a directory to write the release into" +
                                       (std::filesystem::is_symlink(status) ? " (it is a symbolic link)" : "")});
    return {};
}

// Turns the raw options into a plan, or returns the first thing wrong with them. It comes before
// the packages are read, so a mistyped option does not cost a pass over large files.
std::expected<PublishPlan, Failure> check_publish_line(const PublishLine& line)
{
    // The first pair is spelled out because the list's element type is deduced from it. The code
    // below dereferences these six options without asking again, so one that is used there must be
    // listed here; the first one missing in this order is reported.
    for (const auto& [value, name] : {std::pair{&line.version, "--version"},
                                      {&line.packages, "--packages"},
                                      {&line.key_file, "--secret-key"},
                                      {&line.pubkey, "--pubkey"},
                                      {&line.base_url, "--base-url"},
                                      {&line.output, "--output"}})
        if (!*value)
            return std::unexpected(usage_error(std::string(name) + " is required"));
    PublishPlan plan;
    plan.key.key_file = *line.key_file;
    if (line.password_fd) {
        auto fd = parse_descriptor("password-fd", *line.password_fd);
        if (!fd)
            return std::unexpected(fd.error());
        plan.key.password_fd = *fd;
    }
    auto version = release_version(*line.version);
    if (!version)
        return std::unexpected(version.error());
    auto notes = release_notes(std::nullopt, line.notes_file);
    if (!notes)
        return std::unexpected(notes.error());
    auto date = publication_date(line.date);
    if (!date)
        return std::unexpected(date.error());
    auto base_url = base_url_of(*line.base_url);
    if (!base_url)
        return std::unexpected(base_url.error());
    auto pubkey = load_public_key(*line.pubkey);
    if (!pubkey)
        return std::unexpected(Failure{pubkey.error()});
    // The public key is needed twice, so it is copied here and moved into plan.key only
    // afterwards; the other way round the manifest would get an emptied key. `entries` stays empty
    // until compose_release adds one per package. Unbound signatures can be refused because this
    // command makes all of its own through bound_signature.
    plan.manifest = {.version = *version,
                     .notes = std::move(*notes),
                     .pub_date = std::move(*date),
                     .pubkey = *pubkey,
                     .unbound = UnboundSignatures::Refused,
                     .entries = {},
                     .rollout = line.rollout};
    plan.key.public_key = std::move(*pubkey);
    plan.base_url = std::move(*base_url);
    plan.packages_dir = *line.packages;
    plan.output = *line.output;
    if (line.delta_from)
        plan.delta_from = *line.delta_from;
    // Looked at this early so that a wrong output path is reported before any package is read or
    // the key is opened.
    if (auto checked = check_output_directory(plan.output); !checked)
        return std::unexpected(checked.error());
    return plan;
}

// The manifest key for a file name, or nothing when the name is not that of a package. Names of
// the same kind get the same key, which the search for duplicates in find_packages relies on.
std::optional<std::string> platform_of(std::string_view name)
{
    // A name without a kind is folded into Unknown, so both cases end in the default branch.
    switch (update::package_kind_of_file_name(name).value_or(config::PackagingKind::Unknown)) {
    case config::PackagingKind::AppImage: return "linux-x86_64-appimage";
    case config::PackagingKind::Deb: return "linux-x86_64-deb";
    case config::PackagingKind::Rpm: return "linux-x86_64-rpm";
    default: return std::nullopt;
    }
}

// The package files of the directory, sorted by name, one per kind.
std::expected<std::vector<Package>, Failure> find_packages(const std::filesystem::path& directory)
{
    std::vector<Package> found;
    std::error_code error;
    // Subdirectories are not entered. When the directory cannot be opened the loop has no entries,
    // and the error is reported after it.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        auto platform = platform_of(name);
        // Other files in the directory are passed over whatever they are called. A link to a
        // regular file counts as one, because this test follows links.
        if (!platform || !entry.is_regular_file(error))
            continue;
        // An error rather than a skip: a package left out in silence would give a release that
        // lacks one platform.
        if (!is_plain_name(name))
            return std::unexpected(
                Failure{"the package name " + name + " has characters other than letters, digits and . _ - + ~"});
        found.push_back({.name = name, .platform = std::move(*platform), .bytes = {}, .blockmap = std::nullopt});
    }
    if (error)
        return std::unexpected(Failure{"cannot read the directory " + directory.string() + ": " + error.message()});
    // Directory order is unspecified. Sorting makes the order of signing, manifest entries and
    // writing the same on every run, and names within one directory cannot tie.
    std::sort(found.begin(), found.end(), [](const Package& a, const Package& b) { return a.name < b.name; });
    // The manifest has one key per platform, so a second package for it has no place. Each pair is
    // compared once with j below i, so the message names them in sorted order: for a.deb and b.deb
    // the match is found at i = 1, j = 0.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (found[i].platform == found[j].platform)
                return std::unexpected(Failure{directory.string() + " holds two packages for " + found[i].platform +
                                               ": " + found[j].name + " and " + found[i].name});
    if (found.empty())
        return std::unexpected(Failure{directory.string() + " holds no package (*.AppImage, *.deb, *.rpm)"});
    return found;
}

// What is already in an existing release folder under the names about to be
// written must be regular files, or nothing is written at all.
std::expected<void, Failure> check_release_targets(const PublishPlan& plan)
{
    std::error_code error;
    if (!std::filesystem::exists(plan.output, error))
        return {};
    // This list has to match what write_release writes. For x.AppImage it holds latest.json,
    // x.AppImage, x.AppImage.minisig and x.AppImage.blockmap; the ".AppImage" test is the same one
    // read_packages uses to decide who gets a block map.
    std::vector<std::string> names = {std::string(manifest_name)};
    for (const Package& package : plan.packages) {
        names.insert(names.end(), {package.name, package.name + ".minisig"});
        if (package.name.ends_with(".AppImage"))
            names.push_back(package.name + ".blockmap");
    }
    for (const std::string& name : names)
        if (auto target = check_output_target(plan.output / name); !target)
            return std::unexpected(Failure{target.error()});
    return {};
}

// Read whole, in form and of the release's version, and the AppImage's block
// map made, before the key is unlocked.
std::expected<void, Failure> read_packages(PublishPlan& plan)
{
    auto found = find_packages(plan.packages_dir);
    if (!found)
        return std::unexpected(found.error());
    plan.packages = std::move(*found);
    // Stays empty without --delta-from and is handed to blockmap_file either way.
    std::vector<std::uint8_t> previous;
    if (plan.delta_from) {
        auto bytes = read_bytes(*plan.delta_from, update::max_package_bytes);
        if (!bytes)
            return std::unexpected(Failure{bytes.error()});
        // Checked against the AppImage form whatever the file is called. Its version is not
        // compared with the release's, since it belongs to an earlier one.
        if (auto mismatch = package_form_mismatch("linux-x86_64-appimage", *bytes))
            return std::unexpected(Failure{plan.delta_from->string() + " is not " + *mismatch});
        previous = std::move(*bytes);
    }
    for (Package& package : plan.packages) {
        const std::filesystem::path file = plan.packages_dir / package.name;
        auto bytes = read_bytes(file, update::max_package_bytes);
        if (!bytes)
            return std::unexpected(Failure{bytes.error()});
        package.bytes = std::move(*bytes);
        // Compares the content with the kind that the file name claimed. It comes before the
        // version check, so a wrongly named file is reported as the wrong form and not as a
        // version that cannot be found.
        if (auto mismatch = package_form_mismatch(package.platform, package.bytes))
            return std::unexpected(Failure{file.string() + " is not " + *mismatch});
        if (auto versioned = check_package_version(file.string(), package.bytes, plan.manifest.version); !versioned)
            return std::unexpected(Failure{versioned.error()});
        // A name ending in ".AppImage.tar.gz" does not match, so such a package keeps an empty
        // blockmap and gets no block map URL.
        if (package.name.ends_with(".AppImage")) {
            auto map = blockmap_file(package.bytes, package.name, previous);
            if (!map)
                return std::unexpected(map.error());
            package.blockmap = std::move(*map);
        }
    }
    // Comes last because the target names follow from the packages found.
    return check_release_targets(plan);
}

// What is written besides the packages, one signature and at most one block
// map for each of them, in the order of plan.packages.
struct ReleaseFiles {
    std::vector<std::string> signatures;
    // Has an element for every package, empty where there is no map, so that index i means the
    // same package here, in `signatures` and in plan.packages.
    std::vector<std::optional<std::vector<std::uint8_t>>> blockmaps;
    std::string manifest;
};

// Signs each package and builds its manifest entry, all in memory. It appends to
// plan.manifest.entries, so it may run only once for a plan; a second run would list every package
// twice.
std::expected<ReleaseFiles, Failure> compose_release(PublishPlan& plan, const SecretKey& key)
{
    ReleaseFiles release;
    for (const Package& package : plan.packages) {
        auto signature = bound_signature(package.bytes, package.name, plan.manifest.version, key,
                                         SigningMode::Prehashed, plan.key.public_key);
        if (!signature)
            return std::unexpected(signature.error());
        ManifestEntry entry{.key = package.platform,
                            .url = plan.base_url + package.name,
                            .signature_file = package.name + ".minisig",
                            .signature = base::base64_encode(*signature),
                            .package = std::span<const std::uint8_t>(package.bytes),
                            .package_file = package.name,
                            .blockmap_url = std::nullopt};
        // Moved only now, because the entry above needed the signature's text for its base64 form.
        // The .minisig file gets the plain text, the manifest the encoded one, both from the same
        // signature.
        release.signatures.push_back(std::move(*signature));
        release.blockmaps.push_back(package.blockmap);
        if (package.blockmap)
            entry.blockmap_url = plan.base_url + package.name + ".blockmap";
        plan.manifest.entries.push_back(std::move(entry));
    }
    // Every signature verified with --pubkey over its package, every form and
    // version checked once more, and the shell's reader: as for `manifest`.
    auto manifest = compose_manifest(plan.manifest);
    if (!manifest)
        return std::unexpected(manifest.error());
    release.manifest = std::move(*manifest);
    return release;
}

// A view of the same memory without a copy, valid only as long as the bytes are.
std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// In upload order: each package with its signature and block map, then the
// manifest.
std::expected<void, Failure> write_release(const PublishPlan& plan, const ReleaseFiles& release)
{
    // Opened once; each file is then written by its name against this one descriptor.
    auto directory = open_output_directory(plan.output);
    if (!directory)
        return std::unexpected(Failure{directory.error()});
    // Reports a file as written only after its write succeeded. Callers return on the first
    // failure, so the lines printed show how far the run came.
    auto write = [&](const std::string& name, std::string_view bytes,
                     std::string_view what) -> std::expected<void, Failure> {
        const std::string shown = (plan.output / name).string();
        if (auto written = write_replacing_at(directory->get(), name, shown, bytes, what); !written)
            return std::unexpected(Failure{written.error()});
        std::cout << "wrote " << shown << '\n';
        return {};
    };
    for (std::size_t i = 0; i < plan.packages.size(); ++i) {
        const Package& package = plan.packages[i];
        if (auto written = write(package.name, as_text(package.bytes), "package"); !written)
            return written;
        if (auto written = write(package.name + ".minisig", release.signatures[i], "signature"); !written)
            return written;
        if (release.blockmaps[i]) {
            if (auto written = write(package.name + ".blockmap", as_text(*release.blockmaps[i]), "block map"); !written)
                return written;
        }
    }
    // Reached only when every write above succeeded, since each failure returns before this point.
    if (auto written = write(std::string(manifest_name), release.manifest, "manifest"); !written)
        return written;
    std::cout << "release " << plan.manifest.version.to_string() << " is in " << plan.output.string()
              << ": upload it in this order, " << manifest_name << " last; shells ask " << plan.base_url
              << manifest_name << std::endl;
    return {};
}

}  // namespace

std::expected<int, Failure> run_publish(std::span<const std::string> args)
{
    // The option table below keeps pointers into this object, so it must stay in place until the
    // options are bound.
    PublishLine line;
    const auto rollout = rollout_option_rows(line.rollout);
    const OptionSpec table[] = {
        {"version", &line.version},
        {"packages", &line.packages},
        {"secret-key", &line.key_file},
        {"pubkey", &line.pubkey},
        {"base-url", &line.base_url},
        {"output", &line.output},
        {"notes-file", &line.notes_file},
        {"password-fd", &line.password_fd},
        {"date", &line.date},
        {"delta-from", &line.delta_from},
        rollout[0],
        rollout[1],
        rollout[2],
        rollout[3],
    };
    auto help = bind_options_or_help(args, table);
    if (!help)
        return std::unexpected(help.error());
    // Answered before the required options are checked, so that asking for help works without
    // them.
    if (*help) {
        std::cout << publish_help << rollout_options_help;
        return 0;
    }
    auto plan = check_publish_line(line);
    if (!plan)
        return std::unexpected(plan.error());
    if (auto read = read_packages(*plan); !read)
        return std::unexpected(read.error());
    // Declared outside the block so that the composed files outlive the key, which exists only
    // inside it.
    std::expected<ReleaseFiles, Failure> release;
    {
        // Opened only after the options and packages have passed, so a person is not asked for a
        // password for a release that would be refused anyway.
        auto key = open_release_key(plan->key);
        if (!key)
            return std::unexpected(key.error());
        release = compose_release(*plan, *key);
    }  // the key is wiped here, before anything is written
    if (!release)
        return std::unexpected(release.error());
    if (auto written = write_release(*plan, *release); !written)
        return std::unexpected(written.error());
    return 0;
}

}  // namespace release
