/*
 * Judges whether a signature is tied to the release it is listed under. check_signature_binding
 * decodes and parses the signature, reads the binding out of its trusted comment, and compares
 * first the version and then, for a platform key that names a package kind, the file name. The
 * first mismatch ends the check with a Failure whose text names the platform key and the signature
 * file.
 */
#include "packaging/release/binding_check.h"

#include <optional>

#include "update/binding.h"
#include "update/minisign.h"

namespace release {
namespace {

// The installation kind whose shells read a platform key first. The generic
// key, every kind's fallback, takes a package of any form, as the form check
// lets it; only the version is judged there.
std::optional<config::PackagingKind> reader_of(std::string_view platform_key)
{
    using config::PackagingKind;
    // The suffix decides: "linux-x86_64-deb" gives Deb, while plain "linux-x86_64" matches none of
    // the three and gives nullopt, which skips the file name check.
    if (platform_key.ends_with("-appimage"))
        return PackagingKind::AppImage;
    if (platform_key.ends_with("-deb"))
        return PackagingKind::Deb;
    if (platform_key.ends_with("-rpm"))
        return PackagingKind::Rpm;
    return std::nullopt;
}

std::string_view kind_text(config::PackagingKind kind)
{
    switch (kind) {
    case config::PackagingKind::AppImage: return "an AppImage";
    case config::PackagingKind::Deb: return "a Debian";
    case config::PackagingKind::Rpm: return "an RPM";
    default: return "this";
    }
}

}  // namespace

std::expected<void, Failure> check_signature_binding(std::string_view platform_key, std::string_view signature_file,
                                                     std::string_view signature, const base::Version& version,
                                                     UnboundSignatures unbound)
{
    const std::string which =
        "the signature of " + std::string(platform_key) + " (" + std::string(signature_file) + ")";
    auto text = update::decode_base64_text(signature);
    if (!text)
        return std::unexpected(Failure{which + " does not decode: " + text.error().message});
    auto parsed = update::parse_minisign_signature(*text);
    if (!parsed)
        return std::unexpected(Failure{which + " does not parse: " + parsed.error().message});
    // Refers into parsed, which therefore has to stay alive and unmoved until the last message is
    // built.
    const std::string& comment = parsed->trusted_comment;

    const auto binding = update::parse_release_binding(comment);
    if (!binding) {
        // Allowed excuses only a comment from which no binding can be read; a binding to another
        // version still fails below.
        if (unbound == UnboundSignatures::Allowed)
            return {};
        return std::unexpected(Failure{which + " is not bound to a version: its trusted comment is `" + comment +
                                       "`, not `Tallyvox " + version.to_string() +
                                       " FILE`; sign it with `tallyvox-release sign`, or pass --allow-unbound"});
    }
    if (binding->version != version)
        return std::unexpected(Failure{which + " is bound to version " + binding->version_text + ", not " +
                                       version.to_string() + ": every shell would refuse it"});
    // The shell's own rule, for the kind of installation that reads the key.
    if (auto kind = reader_of(platform_key)) {
        // The version has already matched by now, so a refusal here is reported as one of the file
        // name.
        if (!update::check_release_binding(comment, version.to_string(), *kind))
            return std::unexpected(Failure{which + " is bound to " + binding->file_name + ", which " +
                                           std::string(kind_text(*kind)) + " installation refuses"});
    }
    return {};
}

}  // namespace release
