// The AppImage installation on arbitrary package bytes, gzip-tar archives in
// particular, into a scratch installation path. Whatever the bytes, the path
// afterwards holds the old file (on failure) or a new one (on success), and no
// temporary directory is left behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz_input.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view old_contents = "the installed AppImage\n";

// A tmpfs where there is one: the installer syncs every file it writes, and
// that costs nothing there. Removed at exit, with whatever a crashing input left.
fs::path scratch_root()
{
    static const test_support::TempDir root = [] {
        if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir)
            return test_support::TempDir(tmpdir);
        if (::access("/dev/shm", W_OK) == 0)
            return test_support::TempDir("/dev/shm");
        return test_support::TempDir("/tmp");
    }();
    return root.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path root = scratch_root();
    const fs::path installed = root / "Tallyvox.AppImage";
    test_support::write_file(installed, old_contents);
    fs::permissions(installed, fs::perms(0755));

    auto result = update::install_appimage(installed, std::span(data, size), {root}, {});
    FUZZ_CHECK(fs::is_regular_file(installed));
    if (!result) {
        FUZZ_CHECK(!result.error().message.empty());
        FUZZ_CHECK(test_support::read_file(installed) == old_contents);
    } else if (size < 3 || data[0] != 0x1F || data[1] != 0x8B) {
        // Not gzip: the bytes themselves are the new AppImage.
        FUZZ_CHECK(test_support::read_file(installed) == std::string_view(reinterpret_cast<const char*>(data), size));
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root))
        ++entries;
    FUZZ_CHECK(entries == 1);
    return 0;
}
