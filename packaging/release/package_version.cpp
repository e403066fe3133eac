/*
 * Finds the version a package carries inside itself and compares it with the version being
 * released. The form is told from the bytes, and each form has its own path: the control file
 * within a Debian package's control archive, the tag in an RPM's main header, or the stamp in the
 * shell executable within an AppImage, unpacked first when it comes in a gzip tar. Each path
 * yields a PackageVersion, whose form then decides how the release version must be spelled to
 * match and whose source tells the message where the text was found.
 */
#include "packaging/release/package_version.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/appimage_form.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "config/version_stamp.h"
#include "packaging/appimage/elf.h"
#include "packaging/appimage/image.h"
#include "packaging/appimage/reader.h"
#include "update/appimage_archive.h"
#include "update/download.h"
#include "update/install_package_manager.h"
// Last: the library's config.h redefines feature macros.
#include "packaging/appimage/squashfs.h"

namespace release {
namespace {

// A control archive holds a few small text files, an executable some MiB;
// both far below these, which only keep a damaged package from costing more.
constexpr std::size_t max_control_archive_bytes = 16 << 20;
constexpr std::size_t max_control_file_bytes = 1 << 20;
constexpr std::uint64_t max_executable_bytes = std::uint64_t{512} << 20;
// The longest stamp value that stamps_in accepts, its ending NUL not counted.
constexpr std::size_t max_version_bytes = 256;
constexpr const char* shell_in_appdir = "usr/bin/tallyvox";

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Reads the current entry to its end, or gives nothing when reading fails or the entry exceeds the
// limit; exactly the limit still passes. The size is counted from the bytes unpacked, not taken
// from the entry's header, so a wrong header cannot get round it. An empty entry gives an empty
// vector, which is not a failure.
std::optional<std::vector<std::uint8_t>> read_entry(archive* reader, std::size_t limit)
{
    std::vector<std::uint8_t> data;
    std::uint8_t block[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, block, sizeof block);
        // The sign is tested first, because a negative count cast to size_t would wrap in the sum.
        if (n < 0 || data.size() + static_cast<std::size_t>(n) > limit)
            return std::nullopt;
        if (n == 0)
            return data;
        data.insert(data.end(), block, block + n);
    }
}

// The first entry for which `wanted` says yes, read whole.
std::optional<std::vector<std::uint8_t>> find_entry(std::span<const std::uint8_t> bytes, bool ar,
                                                    bool (*wanted)(std::string_view), std::size_t limit)
{
    Archive reader(archive_read_new(), archive_read_free);
    if (!reader)
        return std::nullopt;
    if (ar) {
        // Members of the outer ar are handed out as stored. The control archive may itself be
        // compressed, which is undone when it comes back here as a tar with the filters on.
        archive_read_support_format_ar(reader.get());
    } else {
        archive_read_support_filter_all(reader.get());
        archive_read_support_format_tar(reader.get());
    }
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        // The name can be null when it cannot be expressed in the current locale; such an entry is
        // passed over.
        const char* name = archive_entry_pathname(entry);
        if (name && wanted(name))
            return read_entry(reader.get(), limit);
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text)
{
    // The carriage return is in the set so that a control file with CRLF line ends gives the same
    // text. A blank value becomes an empty string.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// Goes through two archives, the package itself and the control archive in it, then scans the
// control file line by line. The first line that starts with the field's name decides.
std::expected<PackageVersion, std::string> debian_version(std::span<const std::uint8_t> bytes)
{
    const PackageVersion form{.form = "a Debian package", .source = "its control field Version", .text = {}};
    auto control_archive = find_entry(
        bytes, true, [](std::string_view name) { return name.starts_with("control.tar"); }, max_control_archive_bytes);
    if (!control_archive)
        return std::unexpected("it is a Debian package without a readable control archive");
    auto control = find_entry(
        *control_archive, false, [](std::string_view name) { return name == "./control" || name == "control"; },
        max_control_file_bytes);
    if (!control)
        return std::unexpected("it is a Debian package without a readable control file");
    const std::string_view text(reinterpret_cast<const char*>(control->data()), control->size());
    for (std::size_t at = 0; at < text.size();) {
        // The last line may lack its line feed: find then gives npos, min turns that into the end
        // of the text, and the step past it ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // Matched only at the start of a line, so an indented continuation line that mentions the
        // field is not taken for it. "Version: 1.2.3" leaves " 1.2.3" after the eight characters,
        // trimmed to "1.2.3".
        if (line.starts_with("Version:")) {
            PackageVersion found = form;
            found.text = trimmed(line.substr(8));
            return found;
        }
        at = end + 1;
    }
    return std::unexpected("it is a Debian package whose control file has no Version");
}

// The caller must have made sure that four bytes exist at this position; nothing is checked here.
// The bytes 00 00 03 E9 give 1001.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

// An RPM file: a 96-byte lead, the signature header padded to 8 bytes, then
// the main header. Each header: magic 8E AD E8 01, 4 reserved bytes, the
// number of index entries and the length of the data, both big-endian, the
// entries (tag, type, offset, count) and the data they point into.
std::expected<PackageVersion, std::string> rpm_version(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t lead = 96, header_intro = 16, index_entry = 16;
    constexpr std::uint32_t tag_version = 1001, type_string = 6;
    const std::string damaged = "it is an RPM package whose header cannot be read";
    // Gives a header's number of index entries and its whole length, and only when all of it lies
    // within the package. The reads of the index and data further down rely on that and do not
    // check the package's size again.
    auto header_at = [&](std::size_t at) -> std::optional<std::pair<std::size_t, std::size_t>> {
        static constexpr std::uint8_t magic[] = {0x8E, 0xAD, 0xE8, 0x01};
        // Comparing the position with the size first keeps the subtraction from wrapping; the main
        // header's position is computed from the file's own lengths and can lie past the end.
        if (at > bytes.size() || bytes.size() - at < header_intro || !std::equal(magic, magic + 4, bytes.begin() + at))
            return std::nullopt;
        // Held in 64 bits: 32-bit counts times 16 would overflow 32 bits, and a damaged length
        // could then look small enough to pass.
        const std::uint64_t entries = big_endian(bytes, at + 8), data = big_endian(bytes, at + 12);
        const std::uint64_t length = header_intro + entries * index_entry + data;
        if (length > bytes.size() - at)
            return std::nullopt;
        return std::pair{static_cast<std::size_t>(entries), static_cast<std::size_t>(length)};
    };
    auto signature = header_at(lead);
    if (!signature)
        return std::unexpected(damaged);
    // Only the signature header is padded. One of 1052 bytes is rounded up to 1056, which puts the
    // main header at 96 + 1056 = 1152.
    const std::size_t main = lead + (signature->second + 7) / 8 * 8;
    auto header = header_at(main);
    if (!header)
        return std::unexpected(damaged);
    const std::size_t data_start = main + header_intro + header->first * index_entry;
    const std::size_t data_end = main + header->second;
    for (std::size_t i = 0; i < header->first; ++i) {
        const std::size_t entry = main + header_intro + i * index_entry;
        if (big_endian(bytes, entry) != tag_version)
            continue;
        // The offset counts from the start of the data area, not of the file, and must fall inside
        // that area.
        const std::uint32_t offset = big_endian(bytes, entry + 8);
        if (big_endian(bytes, entry + 4) != type_string || offset >= data_end - data_start)
            return std::unexpected(damaged);
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(data_start + offset);
        // The string has to end within the header's data; without this bound an unterminated one
        // would run on into the payload.
        const auto nul = std::find(first, bytes.begin() + static_cast<std::ptrdiff_t>(data_end), 0);
        if (nul == bytes.begin() + static_cast<std::ptrdiff_t>(data_end))
            return std::unexpected(damaged);
        return PackageVersion{
            .form = "an RPM package", .source = "its header's Version", .text = std::string(first, nul)};
    }
    return std::unexpected("it is an RPM package whose header has no Version");
}

// The stamp's values in an executable; empty values (the prefix alone, as a
// constant a program may hold for comparison) are not stamps.
std::set<std::string> stamps_in(std::string_view contents)
{
    // A set, so the same stamp found several times counts as one; the caller refuses only values
    // that differ.
    std::set<std::string> found;
    const std::string_view prefix = config::version_stamp_prefix;
    for (auto at = contents.find(prefix); at != std::string_view::npos; at = contents.find(prefix, at + 1)) {
        // One byte more than the longest value, leaving room for its NUL: a value of 256 bytes is
        // found, while one of 257 has no NUL in the window and is passed over.
        const std::string_view rest = contents.substr(at + prefix.size(), max_version_bytes + 1);
        const auto nul = rest.find('\0');
        if (nul != std::string_view::npos && nul > 0)
            found.emplace(rest.substr(0, nul));
    }
    return found;
}

// Gives the whole content of the shell executable inside the image. The image is checked before it
// is opened, and the errors of both steps are passed on in their own words.
std::expected<std::string, std::string> shell_executable(const appimage::Image& image)
{
    if (auto checked = appimage::check_image(image); !checked)
        return std::unexpected(checked.error().text);
    auto fs = appimage::Squashfs::open(image);
    if (!fs)
        return std::unexpected(fs.error().text);
    sqfs_inode inode;
    bool found = false;
    // The lookup starts at the root inode and overwrites it with the one found. It can succeed
    // without finding anything, hence the separate flag, and a directory or link at the path is
    // refused by the file type.
    if (sqfs_inode_get(fs->get(), &inode, sqfs_inode_root(fs->get())) != SQFS_OK ||
        sqfs_lookup_path(fs->get(), &inode, shell_in_appdir, &found) != SQFS_OK || !found ||
        !S_ISREG(sqfs_mode(inode.base.inode_type)))
        return std::unexpected(std::string("the AppImage holds no ") + shell_in_appdir);
    auto layout = appimage::file_layout(fs->get(), inode);
    if (!layout)
        return std::unexpected(layout.error().text);
    // Tested before the string below is allocated, since the size comes from the image and could
    // be any number.
    if (layout->size > max_executable_bytes)
        return std::unexpected(std::string("its ") + shell_in_appdir + " is larger than any shell");
    appimage::BlockCache cache(8 << 20);
    appimage::DataReader reader(fs->get(), cache);
    std::string contents(static_cast<std::size_t>(layout->size), '\0');
    auto read = reader.read(*layout, 0, contents.size(), contents.data(), appimage::Keep::No);
    // A short read counts as damage, because a stamp in the part left as zeros would go unnoticed.
    if (!read || *read != contents.size())
        return std::unexpected(std::string("its ") + shell_in_appdir + " cannot be read: the AppImage is damaged");
    return contents;
}

std::expected<PackageVersion, std::string> appimage_version(std::span<const std::uint8_t> bytes)
{
    // The library reads through a descriptor: the bytes in memory are the
    // ones that are signed and published, so they are what is looked into.
    base::UniqueFd fd(::memfd_create("tallyvox-release-appimage", MFD_CLOEXEC));
    if (!fd)
        return std::unexpected(base::errno_text("cannot make a memory file to read the AppImage", errno));
    // A single write may take only part of a large package, so the rest is written until
    // everything is in.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return std::unexpected(base::errno_text("cannot make a memory file to read the AppImage", errno));
        done += static_cast<std::size_t>(n);
    }
    // The SquashFS image follows the runtime, so the end of the runtime's ELF is the offset at
    // which the image is opened.
    auto end = appimage::elf_end(fd.get());
    if (!end)
        return std::unexpected("it is an AppImage whose runtime cannot be read: " + end.error().text);
    // Image gets the bare descriptor, which fd closes on return; the image must not be used beyond
    // this function.
    const appimage::Image image{
        .fd = fd.get(), .path = "the AppImage", .offset = *end, .size = bytes.size(), .image_bytes = 0};
    auto contents = shell_executable(image);
    if (!contents)
        return std::unexpected(contents.error());
    const auto stamps = stamps_in(*contents);
    if (stamps.empty())
        return std::unexpected(std::string("its ") + shell_in_appdir + " carries no version stamp");
    if (stamps.size() > 1)
        return std::unexpected(std::string("its ") + shell_in_appdir + " carries more than one version stamp");
    return PackageVersion{
        .form = "an AppImage", .source = std::string("its ") + shell_in_appdir, .text = *stamps.begin()};
}

// Unpacks the whole entry in memory, unlike the form test, as the shell can lie anywhere in the
// image.
std::expected<PackageVersion, std::string> archived_appimage_version(std::span<const std::uint8_t> bytes)
{
    // Stays empty when no entry is handed over and when the entry fails to read or is over the
    // limit; both end in the same message.
    std::optional<std::vector<std::uint8_t>> image;
    update::take_appimage_entry(bytes, [&](archive* reader, archive_entry*) {
        image = read_entry(reader, static_cast<std::size_t>(update::max_package_bytes));
    });
    if (!image)
        return std::unexpected("it is a gzip tar without a readable AppImage");
    return appimage_version(*image);
}

// A Debian version without its epoch ("1:") and Debian revision ("-1").
std::string upstream_part(std::string text)
{
    // The epoch ends at the first colon and the revision starts at the last hyphen, so earlier
    // hyphens stay: "2:1.4.0~rc.1-3" becomes "1.4.0~rc.1".
    if (auto colon = text.find(':'); colon != std::string::npos)
        text.erase(0, colon + 1);
    if (auto dash = text.rfind('-'); dash != std::string::npos)
        text.erase(dash);
    return text;
}

}  // namespace

// The system package forms are tried first, then gzip; the AppImage test comes last so that its
// reason can go into the final message when nothing fits.
std::expected<PackageVersion, std::string> read_package_version(std::span<const std::uint8_t> bytes)
{
    if (update::is_valid_system_package(update::PackageType::Debian, bytes))
        return debian_version(bytes);
    if (update::is_valid_system_package(update::PackageType::Rpm, bytes))
        return rpm_version(bytes);
    if (update::is_gzip(bytes))
        return archived_appimage_version(bytes);
    auto form = base::appimage_form(bytes);
    if (form)
        return appimage_version(bytes);
    return std::unexpected("it is neither an AppImage (" + form.error() +
                           ") nor a gzip tar holding one, a Debian nor an RPM package");
}

// Spells the release version as the found form writes it. An AppImage's stamp is compared
// unchanged, while Debian and RPM packages write a pre-release with a tilde, which sorts before
// the final version: "1.2.0-rc.1" becomes "1.2.0~rc.1". In "1.2.0+build-5" the hyphen comes after
// the plus sign and is left alone.
std::string expected_version_text(const PackageVersion& found, const base::Version& version)
{
    std::string text = version.to_string();
    if (found.form == "an AppImage")
        return text;
    // Only the hyphen that starts the pre-release: the core has none.
    if (auto dash = text.find('-'); dash != std::string::npos && dash < text.find('+'))
        text[dash] = '~';
    return text;
}

// A package whose version cannot be read is refused just as one with the wrong version is, each
// with its own message.
std::expected<void, std::string> check_package_version(std::string_view shown, std::span<const std::uint8_t> bytes,
                                                       const base::Version& version)
{
    auto found = read_package_version(bytes);
    if (!found)
        return std::unexpected("cannot tell the version of " + std::string(shown) + ": " + found.error());
    const std::string wanted = expected_version_text(*found, version);
    // A hyphen in a Debian version starts its revision, unless the version
    // itself has one (in build metadata): both readings are the package's.
    if (found->text == wanted || (found->form == "a Debian package" && upstream_part(found->text) == wanted))
        return {};
    return std::unexpected(std::string(shown) + " is " + found->form + " of version " + found->text + " (" +
                           found->source + "), not " + wanted + ": it would be offered again after installing");
}

}  // namespace release
