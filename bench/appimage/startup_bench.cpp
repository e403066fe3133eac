// Start-up time of an AppImage whose AppRun only execs `true`, against running
// that AppRun directly: through the FUSE mount, and through extract-and-run on a
// first (cache emptied, extraction included) and a second (cached) start.
// Besides, the same with AppRun reading the payload first. Medians of 5. Arguments: payload MiB (incompressible, like a
// bundled runtime) and a number of small files, to give the image the weight of a real AppDir.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 5;

// Times one start from before the fork until the child has been reaped, so process creation and
// exit are part of the figure. argv[0] must be a path, since execv does not search PATH.
double run_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env_add)
{
    std::vector<std::string> args = argv;
    const auto started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer instead of copying the text. That works here because env_add
        // outlives the execv, and the change stays inside the child.
        for (const auto& entry : env_add)
            putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> raw;
        for (auto& arg : args)
            raw.push_back(arg.data());
        raw.push_back(nullptr);
        // Only standard output is silenced; error messages from the started program still show.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        execv(raw[0], raw.data());
        // Reached only if execv failed. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the parent sees status 127 as a failure.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // One failed start ends the whole benchmark, because its time would distort the median.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return ms;
}

// Takes a copy to sort and must not be given an empty list. With five values it returns the one at
// index 2.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `prepare` runs before every start but outside the timed part, so emptying the cache does not
// count towards the result.
template <typename Prepare>
double measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, Prepare prepare)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        times.push_back(run_ms(argv, env));
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t payload_mib = argc > 1 ? std::stoul(argv[1]) : 32;
    const int files = argc > 2 ? std::stoi(argv[2]) : 500;
    std::string scratch_name = (fs::temp_directory_path() / "tvx-appimage-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the paths below can be built only after it has
    // succeeded.
    if (!mkdtemp(scratch_name.data()))
        return 1;
    const fs::path scratch = scratch_name;
    const fs::path appdir = scratch / "AppDir", image = scratch / "Bench.AppImage", cache = scratch / "cache";

    fs::create_directories(appdir / "usr/lib/Tallyvox/resources/runtime");
    // With "read" it first reads the payload, as a bundled runtime's start does.
    std::ofstream(appdir / "AppRun")
        << "#!/bin/sh\n[ \"$1\" = read ] && cat \"${APPDIR:-$(dirname \"$0\")}/usr/lib/Tallyvox/resources/runtime/node\" >/dev/null\nexec true\n";
    // AppRun is executed directly in the baseline runs, so it needs its execute bits.
    fs::permissions(appdir / "AppRun", static_cast<fs::perms>(0755));
    {
        // The fixed seed gives the same payload on every run, and random words barely compress.
        // The block scope closes the file, flushing it before the image is built.
        std::mt19937_64 random(42);
        std::ofstream payload(appdir / "usr/lib/Tallyvox/resources/runtime/node", std::ios::binary);
        // 2^17 words of 8 bytes make 1 MiB, the size written in each round.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t mib = 0; mib < payload_mib; ++mib) {
            for (auto& word : block)
                word = random();
            payload.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    for (int i = 0; i < files; ++i)
        std::ofstream(appdir / ("usr/lib/Tallyvox/resources/file" + std::to_string(i) + ".js"))
            << "// module " << i << "\nexport const value = " << i << ";\n";
    const std::string make = std::string(TVX_MAKE_APPIMAGE) + " --runtime " + TVX_APPIMAGE_RUNTIME + " " +
                             appdir.string() + " " + image.string();
    if (std::system(make.c_str()) != 0)
        return 1;

    const std::vector<std::string> no_env;
    // The cache directory lies inside the scratch directory, so empty_cache can delete it without
    // touching the user's own cache.
    const std::vector<std::string> extract_env{"APPIMAGE_EXTRACT_AND_RUN=1", "XDG_CACHE_HOME=" + cache.string()};
    auto nothing = [] {};
    auto empty_cache = [&] { fs::remove_all(cache); };

    const double direct = measure({(appdir / "AppRun").string()}, no_env, nothing);
    const double fuse = measure({image.string()}, no_env, nothing);
    // The cache is emptied before each of these starts, so every one extracts. The last leaves its
    // extraction behind, which the next measurement and cached_read depend on; this order must be
    // kept.
    const double first = measure({image.string()}, extract_env, empty_cache);
    const double second = measure({image.string()}, extract_env, nothing);

    // "read" reaches AppRun as its first argument and makes it read the whole payload before
    // exiting.
    const double direct_read = measure({(appdir / "AppRun").string(), "read"}, no_env, nothing);
    const double fuse_read = measure({image.string(), "read"}, no_env, nothing);
    const double cached_read = measure({image.string(), "read"}, extract_env, nothing);

    std::printf("AppImage %.1f MiB (%zu MiB payload, %d small files), medians of %d:\n",
                static_cast<double>(fs::file_size(image)) / (1 << 20), payload_mib, files, runs);
    std::printf("  AppRun directly                 %8.2f ms\n", direct);
    // The factor in brackets compares with the direct start, so 1.00x would mean that the mount
    // adds nothing.
    std::printf("  FUSE mount                      %8.2f ms  (%.2fx)\n", fuse, fuse / direct);
    std::printf("  extract-and-run, first start    %8.2f ms\n", first);
    std::printf("  extract-and-run, second start   %8.2f ms\n", second);
    std::printf("Reading the %zu MiB payload first (warm page cache):\n", payload_mib);
    std::printf("  AppRun directly                 %8.2f ms\n", direct_read);
    std::printf("  FUSE mount                      %8.2f ms  (%.2fx)\n", fuse_read, fuse_read / direct_read);
    std::printf("  extract-and-run, cached         %8.2f ms\n", cached_read);
    fs::remove_all(scratch);
    return 0;
}
