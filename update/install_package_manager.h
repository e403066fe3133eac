// The package-manager installer: a .deb or .rpm written to a temporary
// directory and installed by dpkg or rpm under pkexec or sudo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/install_support.h"
#include "update/update.h"

namespace update {

enum class PackageType { Debian, Rpm };

Result<void> install_system_package(PackageType type, std::span<const std::uint8_t> bytes,
                                    const std::vector<std::filesystem::path>& locations, const InstallOptions& options);

// The validity test of a package type, applied before anything is written.
bool is_valid_system_package(PackageType type, std::span<const std::uint8_t> bytes);

// The password from a dialog's output: decoded as UTF-8 with invalid sequences
// replaced, white space trimmed at both ends. Works in place on `output`.
void password_from_dialog_output(std::string& output);

}  // namespace update
