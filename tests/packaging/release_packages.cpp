/*
 * Builds small packages by running the real packaging tools on a tree laid out in a temporary
 * directory, leaving one file in the caller's directory. make_package writes the version where the
 * format states it, then hands the tree to dpkg-deb, rpmbuild or pack_appdir; make_appimage_of
 * takes that last route with a given executable. The name from package_file_name is the default
 * output name and also the name under which rpmbuild's result is looked up, so it has to agree
 * with the spec written here. A tool that fails surfaces as an exception through must.
 */
#include "tests/packaging/release_packages.h"

#include <stdexcept>

#include "tests/packaging/support.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"

namespace packaging_test {
namespace {

// .deb and .rpm take "~" where SemVer starts a pre-release with "-".
std::string package_form(std::string version)
{
    // Only a dash before any "+" starts a pre-release; one inside the build metadata stays.
    // 1.0.0-rc.1 becomes 1.0.0~rc.1 and 1.0.0+a-b is unchanged. Without a "+" find gives npos, the
    // largest value, so the comparison holds.
    if (auto dash = version.find('-'); dash != std::string::npos && dash < version.find('+'))
        version[dash] = '~';
    return version;
}

// Carries both output streams into the exception, since the tools differ in where they explain a
// failure.
void must(const Outcome& outcome, const std::string& what)
{
    if (outcome.status != 0)
        throw std::runtime_error(what + " failed: " + outcome.out + outcome.err);
}

fs::path pack_appdir(const fs::path& appdir, const fs::path& output)
{
    test_support::write_file(appdir / "AppRun", "#!/bin/sh\nexec \"$(dirname \"$0\")/usr/bin/tallyvox\" \"$@\"\n");
    // Replaces the whole mode with 0744, because AppRun is what an AppImage starts and has to be
    // executable.
    fs::permissions(appdir / "AppRun", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    must(run({test_support::paths::make_appimage, "--runtime", test_support::paths::appimage_runtime, appdir.string(),
              output.string()}),
         "packing " + appdir.string());
    return output;
}

}  // namespace

std::string package_file_name(PackageKind kind, const std::string& version)
{
    switch (kind) {
    case PackageKind::AppImage: return "Tallyvox-" + version + "-x86_64.AppImage";
    case PackageKind::Deb: return "tallyvox_" + package_form(version) + "_amd64.deb";
    // The "-1" is the Release of the spec in make_package; the two have to change together.
    case PackageKind::Rpm: return "tallyvox-" + package_form(version) + "-1.x86_64.rpm";
    }
    // Reached only for a value that is no enumerator. Without a default in the switch, a compiler
    // can point out a kind added later.
    return {};
}

fs::path make_package(PackageKind kind, const std::string& version, const fs::path& directory,
                      const std::string& payload, const std::optional<std::string>& file_name)
{
    // file_name changes the name alone, not the version stated inside, so a 0.2.5 package can be
    // made under a 0.2.6 name.
    const fs::path output = directory / file_name.value_or(package_file_name(kind, version));
    TempDir work;
    if (kind == PackageKind::AppImage) {
        fs::create_directories(work / "app/usr/bin");
        // Not a program: the tool reads the stamp out of the file, never runs it.
        test_support::write_file(
            work / "app/usr/bin/tallyvox",
            payload + std::string(1, '\0') + "TALLYVOX_RELEASE_VERSION=" + version + std::string(1, '\0') + payload);
        return pack_appdir(work / "app", output);
    }
    if (kind == PackageKind::Deb) {
        fs::create_directories(work / "root/DEBIAN");
        fs::create_directories(work / "root/usr/share/tallyvox");
        test_support::write_file(work / "root/DEBIAN/control",
                                 "Package: tallyvox\nVersion: " + package_form(version) +
                                     "\nArchitecture: amd64\nMaintainer: Tests <tests@example.com>\n"
                                     "Description: a package for the release tool's tests\n");
        test_support::write_file(work / "root/usr/share/tallyvox/payload", payload);
        // --root-owner-group records root as the owner of the files, so the build needs no root
        // rights.
        must(run({"dpkg-deb", "--root-owner-group", "--build", (work / "root").string(), output.string()}), "dpkg-deb");
        return output;
    }
    test_support::write_file(work / "payload", payload);
    test_support::write_file(work / "tallyvox.spec", "Name: tallyvox\nVersion: " + package_form(version) +
                                                         "\nRelease: 1\nSummary: tests\nLicense: MIT\n"
                                                         "%description\na package for the release tool's tests\n"
                                                         "%install\nmkdir -p %{buildroot}/usr/share/tallyvox\n"
                                                         "cp " +
                                                         (work / "payload").string() +
                                                         " %{buildroot}/usr/share/tallyvox/payload\n"
                                                         "%files\n/usr/share/tallyvox/payload\n");
    // _topdir keeps rpmbuild's whole tree in the work directory instead of the user's home, and
    // --target fixes the architecture directory that the copy below reads from.
    must(run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + (work / "rpm").string(), "--define",
              "_build_id_links none", "--target", "x86_64", (work / "tallyvox.spec").string()}),
         "rpmbuild");
    // Looked up under the default name even when file_name is given, because rpmbuild names its
    // result from the spec.
    fs::copy_file(work / "rpm/RPMS/x86_64" / package_file_name(kind, version), output,
                  fs::copy_options::overwrite_existing);
    return output;
}

fs::path make_appimage_of(const fs::path& executable, const fs::path& directory, const std::string& file_name)
{
    // Nothing here stamps a version: the image has whatever stamp the executable carries, or none.
    TempDir work;
    fs::create_directories(work / "app/usr/bin");
    fs::copy_file(executable, work / "app/usr/bin/tallyvox");
    return pack_appdir(work / "app", directory / file_name);
}

}  // namespace packaging_test
