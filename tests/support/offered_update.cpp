/*
 * Fills an offered update with fixed versions and an AppImage installation, and takes URLs,
 * signature, key and installed path from the test's package. The block map URL is assigned only
 * when the package has one.
 */
#include "tests/support/offered_update.h"

namespace test_support {

update::OfferedUpdate offered_update(const OfferedPackage& package)
{
    update::OfferedUpdate offer;
    offer.release.version = "0.3.0";
    offer.release.current_version = "0.2.5";
    offer.release.download_url = base::Url::parse(package.url).value();
    if (package.blockmap_url)
        offer.release.blockmap_url = base::Url::parse(*package.blockmap_url).value();
    offer.release.signature = package.signature;
    offer.settings.pubkey = package.pubkey;
    offer.installation.path = package.installed;
    offer.installation.kind = config::PackagingKind::AppImage;
    return offer;
}

}  // namespace test_support
