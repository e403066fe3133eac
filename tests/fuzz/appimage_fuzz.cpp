// The AppImage installation on arbitrary package bytes, gzip-tar archives in
// particular, into a scratch installation path. Whatever the bytes, the path
// afterwards holds the old file (on failure) or a new one (on success), and no
// temporary directory is left behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_input.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view old_contents = "the installed AppImage\n";

// A tmpfs where there is one: the installer syncs every file it writes, and
// that costs nothing there.
fs::path scratch_root()
{
    static const fs::path root = [] {
        fs::path parent = "/tmp";
        if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir)
            parent = tmpdir;
        else if (::access("/dev/shm", W_OK) == 0)
            parent = "/dev/shm";
        std::string pattern = (parent / "tallyvox-fuzz-appimage-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        fs::path path = made;
        // Removed at exit, with whatever a crashing input left.
        static struct Cleanup {
            fs::path path;
            ~Cleanup() { std::error_code ignored; fs::remove_all(path, ignored); }
        } cleanup{path};
        return path;
    }();
    return root;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path root = scratch_root();
    const fs::path installed = root / "Tallyvox.AppImage";
    {
        std::ofstream out(installed, std::ios::binary | std::ios::trunc);
        out << old_contents;
    }
    fs::permissions(installed, fs::perms(0755));

    auto result = update::install_appimage(installed, std::span(data, size), {root}, {});
    FUZZ_CHECK(fs::is_regular_file(installed));
    if (!result) {
        FUZZ_CHECK(!result.error().message.empty());
        FUZZ_CHECK(read_file(installed) == old_contents);
    } else if (size < 3 || data[0] != 0x1F || data[1] != 0x8B) {
        // Not gzip: the bytes themselves are the new AppImage.
        FUZZ_CHECK(read_file(installed) == std::string_view(reinterpret_cast<const char*>(data), size));
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root))
        ++entries;
    FUZZ_CHECK(entries == 1);
    return 0;
}
