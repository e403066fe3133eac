// Real packages for the release tool's tests, small and quick to make: a .deb
// built by dpkg-deb, an .rpm built by rpmbuild, and an AppImage packed by the
// project's own packing step with its own runtime, each stating the version
// it is given where its kind states it (the control file, the RPM header,
// the version stamp of usr/bin/tallyvox).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace packaging_test {

enum class PackageKind { AppImage, Deb, Rpm };

// The file name the packaging gives a package of `version` (SemVer text).
std::string package_file_name(PackageKind kind, const std::string& version);

// Makes the package in `directory`, under `file_name` when given, with
// `payload` among its files so that two packages differ. Throws
// std::runtime_error when the tools fail.
std::filesystem::path make_package(PackageKind kind, const std::string& version, const std::filesystem::path& directory,
                                   const std::string& payload, const std::optional<std::string>& file_name = {});

// An AppImage whose usr/bin/tallyvox is `executable` itself (the shell this
// build made, say), in `directory` under `file_name`.
std::filesystem::path make_appimage_of(const std::filesystem::path& executable, const std::filesystem::path& directory,
                                       const std::string& file_name);

}  // namespace packaging_test
