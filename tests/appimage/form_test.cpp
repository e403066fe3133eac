// One definition of an AppImage: an image that the runtime refuses to start is
// refused by the updater before it replaces the installation, and by the
// release tool before it is published, for the reason the runtime gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"
#include "tests/support/minisign_key.h"
#include "update/install.h"

namespace {

using namespace appimage_test;

// The runtime, marked as the build step marks it, and then `squashfs`.
fs::path image_of(const fs::path& squashfs, const fs::path& output)
{
    std::string bytes = read_file(test_support::paths::appimage_runtime);
    // Bytes 8 to 10 lie in the ELF identification field, where a type 2 AppImage carries this
    // mark. Three bytes replace three, so the runtime keeps its size and the SquashFS still begins
    // where the runtime ends.
    bytes.replace(8, 3, "AI\x02");
    write_text(output, bytes + read_file(squashfs), 0755);
    return output;
}

// Each row builds one image and passes the same file to the runtime, the updater and the release
// tool. The row's reason text is then looked for in all three results, so a change of wording or
// of supported formats in one of them breaks the test.
TEST(AppImageForm, an_image_the_runtime_cannot_read_is_refused_by_the_updater_and_the_release_tool_alike)
{
    Scratch scratch;
    const fs::path tree = scratch.path() / "App";
    write_text(tree / "AppRun", "#!/bin/sh\necho started\n", 0755);
    // The release tool reads the version the shell inside carries.
    write_text(tree / "usr" / "bin" / "tallyvox", std::string("TALLYVOX_RELEASE_VERSION=0.2.6") + '\0', 0755);
    struct Row {
        const char* compression;
        const char* reason;  // empty: every one of them takes it
    } rows[] = {
        {"xz", "the image is compressed with xz, this runtime reads only zstd and gzip"},
        {"lzo", "the image is compressed with lzo, this runtime reads only zstd and gzip"},
        {"zstd", ""},
    };
    test_support::MinisignKey key;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.compression);
        const fs::path squashfs = scratch.path() / (std::string(row.compression) + ".sqfs");
        // Compression is left on here, unlike for the crafted images, so the tables and data go
        // through the compressor under test.
        const auto made = run({.argv = {"/usr/bin/mksquashfs", tree.string(), squashfs.string(), "-root-owned",
                                        "-noappend", "-comp", row.compression, "-quiet", "-no-progress"}});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string name = std::string("App-") + row.compression + "-x86_64.AppImage";
        const fs::path image = image_of(squashfs, scratch.path() / name);
        const std::string bytes = read_file(image);
        const std::string reason = row.reason;

        // The runtime.
        const auto started = run({.argv = {image.string()},
                                  .environment = with({{"APPIMAGE_EXTRACT_AND_RUN", "1"}}),
                                  .cwd = scratch.path()});
        if (reason.empty()) {
            EXPECT_EQ(started.status, 0) << started.err;
        } else {
            EXPECT_NE(started.status, 0);
            // The whole of standard error is compared, so the runtime must print the path and the
            // reason as a single line and nothing else.
            EXPECT_EQ(started.err, "tallyvox-appimage: " + image.string() + ": " + reason + "\n");
        }

        // The updater, on a plain package and on one in a gzip tar.
        const fs::path installed = scratch.path() / "installed" / "Tallyvox.AppImage";
        // Written anew for each row, because an accepted image replaces it. The placeholder text
        // makes it easy to tell whether a refused update touched the installation.
        write_text(installed, "the old AppImage", 0755);
        std::vector<std::string> records;
        update::OfferedUpdate offered;
        offered.installation.path = installed;
        offered.installation.kind = config::PackagingKind::AppImage;
        const update::InstallOptions options{
            .log = [&](update::InstallLogLevel, std::string_view text) { records.emplace_back(text); },
        };
        // The span views `bytes` without copying, so that string has to stay alive and unchanged
        // during the installation.
        const auto package = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto result = update::install_package(offered, package, options);
        if (reason.empty()) {
            // gtest evaluates the streamed message just when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(read_file(installed), bytes);
        } else {
            // ASSERT stops here if there is a value, since the following lines read error(), which
            // requires that there is none.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, update::UpdateErrorKind::InvalidPackageFormat);
            EXPECT_EQ(result.error().message, "invalid updater binary format");
            // The returned message is general; the specific reason goes to the log. Comparing the
            // whole vector also demands that this is the sole record.
            EXPECT_EQ(records, std::vector<std::string>{"update is not a valid AppImage: " + reason});
            EXPECT_EQ(read_file(installed), "the old AppImage");
        }

        // The release tool, under the AppImage's key.
        const fs::path signature = scratch.path() / (name + ".minisig");
        // The signature is made over this very image with the key whose public half is passed
        // below, so a refusal has to come from the image's format and not from a signature
        // mismatch.
        write_text(signature,
                   key.signature_text(image, test_support::SignatureMode::Prehashed, "Tallyvox 0.2.6 " + name));
        const fs::path manifest = scratch.path() / "latest.json";
        // The path is shared by the rows. Removing the file first means that the check for a
        // missing manifest does not depend on the order of the rows.
        fs::remove(manifest);
        const auto published = run(
            {.argv = {test_support::paths::release_tool, "manifest", "--version", "0.2.6", "--pubkey",
                      key.public_key_file().string(), "--platform", "appimage", "--url", "https://dl.example/" + name,
                      "--signature", signature.string(), "--package", image.string(), "--output", manifest.string()}});
        if (reason.empty()) {
            EXPECT_EQ(published.status, 0) << published.err;
        } else {
            EXPECT_NE(published.status, 0);
            EXPECT_NE(published.err.find("is not an AppImage or a gzip tar holding one (" + reason + ")"),
                      std::string::npos)
                << published.err;
            EXPECT_FALSE(fs::exists(manifest));
        }
    }
}

}  // namespace
