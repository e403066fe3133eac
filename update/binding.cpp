/*
 * Decides whether the comment inside a package's signature lets that package be installed as the
 * offered release. Control runs from check_signed_release, which decodes the signature text, to
 * check_release_binding, which parses the comment, compares the versions and then judges the file
 * name's suffix. No state is kept between calls. The signature itself is not verified here, so a
 * result means something only for one that has already verified.
 */
#include "update/binding.h"

#include "update/manifest.h"
#include "update/minisign.h"

namespace update {
namespace {

constexpr std::string_view appimage_suffix = ".AppImage";
constexpr std::string_view appimage_archive_suffix = ".AppImage.tar.gz";
constexpr std::string_view deb_suffix = ".deb";
constexpr std::string_view rpm_suffix = ".rpm";

std::unexpected<UpdateError> binding_error(std::string message)
{
    return std::unexpected(UpdateError{UpdateErrorKind::SignatureBindingError, std::move(message)});
}

}  // namespace

std::optional<ReleaseBinding> parse_release_binding(std::string_view trusted_comment)
{
    if (!trusted_comment.starts_with(binding_product_word))
        return std::nullopt;
    std::string_view rest = trusted_comment.substr(binding_product_word.size());
    // Without this test a longer first word, such as "Tallyvoxes", would pass as the product word.
    if (!rest.starts_with(' '))
        return std::nullopt;
    rest.remove_prefix(1);
    // Only the first space ends the version, so the file name may hold spaces: "Tallyvox 1.2.0 my
    // app.deb" gives "1.2.0" and "my app.deb". A version with no space after it makes no binding.
    const auto space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view version_text = rest.substr(0, space);
    // Read as the manifest reader reads the offered version, so that both sides compare alike.
    auto version = parse_release_version(version_text);
    if (!version)
        return std::nullopt;
    return ReleaseBinding{
        .version_text = std::string(version_text),
        .version = std::move(*version),
        .file_name = std::string(rest.substr(space + 1)),
    };
}

std::string release_binding_comment(const base::Version& version, std::string_view file_name)
{
    std::string comment(binding_product_word);
    comment += ' ';
    comment += version.to_string();
    comment += ' ';
    comment += file_name;
    return comment;
}

std::optional<config::PackagingKind> package_kind_of_file_name(std::string_view file_name)
{
    // The archive needs a test of its own because its name ends in ".gz", not ".AppImage".
    // Suffixes are matched case-sensitively.
    if (file_name.ends_with(appimage_suffix) || file_name.ends_with(appimage_archive_suffix))
        return config::PackagingKind::AppImage;
    if (file_name.ends_with(deb_suffix))
        return config::PackagingKind::Deb;
    if (file_name.ends_with(rpm_suffix))
        return config::PackagingKind::Rpm;
    return std::nullopt;
}

Result<void> check_release_binding(std::string_view trusted_comment, std::string_view offered_version,
                                   config::PackagingKind installation)
{
    const auto binding = parse_release_binding(trusted_comment);
    if (!binding)
        return {};
    // An offered version that does not parse cannot be equal to a signed one.
    const auto offered = parse_release_version(offered_version);
    // Parsed versions are compared, not their texts, so a leading "v" on one side alone is no
    // mismatch.
    if (!offered || *offered != binding->version)
        return binding_error("the signed version " + binding->version_text + " does not match the offered version " +
                             std::string(offered_version));
    // A name with an unlisted suffix gives no kind and passes, which leaves the version as the
    // only thing checked.
    const auto kind = package_kind_of_file_name(binding->file_name);
    // The kind a package must be for is the way the installer will install it.
    if (kind && *kind != config::installs_as(installation))
        return binding_error("the signed package " + binding->file_name + " is not for this installation");
    return {};
}

Result<void> check_signed_release(const OfferedUpdate& update)
{
    auto text = decode_base64_text(update.release.signature);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto signature = parse_minisign_signature(*text);
    if (!signature)
        return std::unexpected(std::move(signature.error()));
    return check_release_binding(signature->trusted_comment, update.release.version, update.installation.kind);
}

}  // namespace update
