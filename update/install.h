// Installing a verified update package over the running installation: an
// AppImage file replaced in place (install_appimage.h), or a .deb/.rpm handed
// to the package manager through a program that raises privileges
// (install_package_manager.h). Which one is decided by the installation's
// kind, as config::installs_as reads it.
#pragma once

#include <cstdint>
#include <span>

#include "update/install_appimage.h"
#include "update/install_package_manager.h"
#include "update/install_support.h"
#include "update/update.h"

namespace update {

// Installs the package over `update.installation.path` (AppImage) or through
// dpkg/rpm. Blocks until done, including the time spent in a password dialog.
Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes);
Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes,
                             const InstallOptions& options);

}  // namespace update
