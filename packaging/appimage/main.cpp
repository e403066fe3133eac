// The AppImage runtime: the ELF program at the head of the AppImage file, with
// the SquashFS image of the AppDir right after it. Started as a file it mounts
// the image (or, without FUSE, extracts it once into a cache) and runs AppRun.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "packaging/appimage/cache.h"
#include "packaging/appimage/extract.h"
#include "packaging/appimage/fuse_mount.h"
#include "packaging/appimage/image.h"
#include "packaging/appimage/launch.h"
#include "packaging/appimage/start_profile.h"
#include "packaging/appimage/text.h"

namespace {

using namespace appimage;

constexpr int failure_status = 1;
constexpr std::string_view option_prefix = "--appimage-";
constexpr const char* extract_root = "squashfs-root";

[[noreturn]] void die(const Error& error)
{
    // Errors quote names from the image and the environment: one line, no
    // terminal controls, whatever they hold.
    std::fprintf(stderr, "tallyvox-appimage: %s\n", printable(error.text).c_str());
    std::exit(failure_status);
}

void print_help(const char* argv0)
{
    std::printf(
        "Usage: %s [ARGUMENT...]\n"
        "Runs the application inside this AppImage with the given arguments.\n"
        "\n"
        "Options for the AppImage itself (only as the first argument):\n"
        "  --appimage-extract [PATTERN]  extract the contents into ./squashfs-root,\n"
        "                                only entries whose path matches PATTERN if given\n"
        "  --appimage-offset             print the offset of the SquashFS image\n"
        "  --appimage-help               print this help\n"
        "\n"
        "Without FUSE, or with APPIMAGE_EXTRACT_AND_RUN=1 in the environment, the\n"
        "contents are extracted once into $XDG_CACHE_HOME/tallyvox/appimage and run\n"
        "from there.\n",
        argv0);
}

int extract_here(const Image& image, const std::optional<std::string>& pattern)
{
    auto fs = Squashfs::open(image);
    if (!fs)
        die(fs.error());
    if (mkdir(extract_root, 0755) != 0 && errno != EEXIST)
        die(fail_errno("cannot create", extract_root).error());
    const int root = open(extract_root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0)
        die(fail_errno("cannot open", extract_root).error());
    auto done =
        extract_tree(fs->get(), root, {.pattern = pattern, .listing = Listing::PrintNames, .shown_root = extract_root});
    close(root);
    if (!done)
        die(done.error());
    return 0;
}

bool extract_and_run_forced()
{
    const char* value = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
    return value && std::string_view(value) == "1";
}

}  // namespace

int main(int argc, char** argv)
{
    auto image = open_self();
    if (!image)
        die(image.error());

    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first.starts_with(option_prefix)) {
        if (first == "--appimage-help") {
            print_help(argv[0]);
            return 0;
        }
        if (first == "--appimage-offset") {
            std::printf("%llu\n", static_cast<unsigned long long>(image->offset));
            return 0;
        }
        if (first == "--appimage-extract") {
            if (argc > 3)
                die({"--appimage-extract takes at most one PATTERN"});
            if (auto checked = check_image(*image); !checked)
                die(checked.error());
            return extract_here(*image, argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
        }
        die({"unknown option " + std::string(first) + " (see --appimage-help)"});
    }

    if (auto checked = check_image(*image); !checked)
        die(checked.error());
    // The image must be readable before a mount of it is worth trying.
    if (auto fs = Squashfs::open(*image); !fs)
        die(fs.error());

    // The build records what a start reads with this runtime (see
    // make-appimage.sh): the arguments are then a command to run from the
    // mount instead of AppRun.
    if (const char* profile = std::getenv("TALLYVOX_APPIMAGE_RECORD_START"); profile && *profile)
        return record_start_profile(*image, profile, argv + 1);

    const auto launch_from = [&](const std::string& appdir, int inherited_fd = -1) {
        return run_apprun({.appdir = appdir,
                           .appimage = image->path,
                           .argv0 = argv[0],
                           .arguments = argv + 1,
                           .inherited_fd = inherited_fd});
    };
    if (!extract_and_run_forced()) {
        if (auto mounted = FuseMount::mount(*image)) {
            auto mount = std::move(*mounted);
            auto status = launch_from(mount.mount_point());
            mount.unmount();
            if (!status)
                die(status.error());
            exit_like(*status);
        }
    }

    auto entry = CacheEntry::acquire(*image);
    if (!entry)
        die(entry.error());
    entry->prune_others();
    // A fresh extraction is flushed while AppRun starts from it, not before:
    // the start does not wait for the disk. The runtime waits for it before
    // it ends, so that the next start finds the entry complete.
    entry->make_durable_in_background();
    auto status = launch_from(entry->path(), entry->lock_fd());
    entry->wait_durable();
    if (!status)
        die(status.error());
    exit_like(*status);
}
