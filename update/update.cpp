#include "update/update.h"

#include "base/errno_text.h"

namespace update {

std::string_view kind_name(UpdateErrorKind kind)
{
    // There is no default case, so a compiler's switch warning can point out an enumerator that
    // has no name here.
    switch (kind) {
    case UpdateErrorKind::NoEndpointsConfigured: return "NoEndpointsConfigured";
    case UpdateErrorKind::IoError: return "IoError";
    case UpdateErrorKind::InvalidManifest: return "InvalidManifest";
    case UpdateErrorKind::NoReleaseFound: return "NoReleaseFound";
    case UpdateErrorKind::InvalidEndpointUrl: return "InvalidEndpointUrl";
    case UpdateErrorKind::HttpClientError: return "HttpClientError";
    case UpdateErrorKind::PlatformKeyMissing: return "PlatformKeyMissing";
    case UpdateErrorKind::NoMatchingPlatform: return "NoMatchingPlatform";
    case UpdateErrorKind::DownloadStatusError: return "DownloadStatusError";
    case UpdateErrorKind::Base64Error: return "Base64Error";
    case UpdateErrorKind::SignatureEncodingError: return "SignatureEncodingError";
    case UpdateErrorKind::SignatureError: return "SignatureError";
    case UpdateErrorKind::SignatureBindingError: return "SignatureBindingError";
    case UpdateErrorKind::InvalidPackageFormat: return "InvalidPackageFormat";
    case UpdateErrorKind::NoTemporaryDirectory: return "NoTemporaryDirectory";
    case UpdateErrorKind::PackageInstallerFailed: return "PackageInstallerFailed";
    case UpdateErrorKind::TempDirOnOtherDevice: return "TempDirOnOtherDevice";
    case UpdateErrorKind::AppImageNotInArchive: return "AppImageNotInArchive";
    }
    // Reached only when kind holds a value outside the enumerators, as after a cast.
    return "UnknownUpdateError";
}

UpdateError UpdateError::io(std::string_view what, int errno_value)
{
    return {UpdateErrorKind::IoError, base::errno_text(what, errno_value)};
}

}  // namespace update
