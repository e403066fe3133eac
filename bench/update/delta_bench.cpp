// The chunk path of AppImage updates, for bench/update/delta-bench.sh:
//   delta_bench chunk FILE RUNS
//       cuts FILE (mapped, in the page cache) into chunks with their hashes
//       RUNS times; prints the chunk count and each run's milliseconds
//   delta_bench share OLD NEW
//       how much of NEW's chunks OLD already holds, and NEW's map size
//   delta_bench map 1|2 PACKAGE OUTPUT
//       writes PACKAGE's block map in format 1 (64 KiB chunks, as the first
//       release tool did) or 2 (the current one)
//   delta_bench update full|chunks URL MAP_URL SIGNATURE_FILE PUBKEY_FILE INSTALLED
//       one download of the package at URL, the whole package (full) or
//       through the block map at MAP_URL with INSTALLED as the installed
//       AppImage (chunks); prints the seconds taken and whether a fallback
//       happened
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/base64.h"
#include "update/blockmap.h"
#include "update/blockmap_writer.h"
#include "update/download.h"
#include "update/range_download.h"

namespace {

std::string read_text(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> map_file(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::perror(path);
        std::exit(1);
    }
    void* data = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) {
        std::perror(path);
        std::exit(1);
    }
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(status.st_size)};
}

int chunk(const char* path, int runs)
{
    auto bytes = map_file(path);
    std::size_t count = 0;
    std::printf("bytes %zu runs_ms", bytes.size());
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        count = update::chunk_package(bytes).size();
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf(" %.2f", ms);
    }
    std::printf("\nchunks %zu\n", count);
    return 0;
}

int share(const char* old_path, const char* new_path)
{
    auto old_chunks = update::chunk_package(map_file(old_path));
    auto new_map = update::make_blockmap(map_file(new_path));
    std::set<update::ChunkHash> have;
    for (const auto& c : old_chunks)
        have.insert(c.hash);
    std::size_t missing = 0;
    std::uint64_t missing_bytes = 0;
    for (const auto& c : new_map.chunks)
        if (!have.contains(c.hash)) {
            ++missing;
            missing_bytes += c.length;
        }
    std::printf("new_bytes %llu new_chunks %zu missing_chunks %zu missing_bytes %llu map_bytes %zu\n",
                static_cast<unsigned long long>(new_map.package_length), new_map.chunks.size(), missing,
                static_cast<unsigned long long>(missing_bytes), update::encode_blockmap(new_map).size());
    return 0;
}

int run_update(const std::string& mode, char** argv)
{
    update::OfferedUpdate offered;
    offered.release.version = "0.2.6";
    offered.release.download_url = base::Url::parse(argv[0]).value();
    if (mode == "chunks")
        offered.release.blockmap_url = base::Url::parse(argv[1]).value();
    offered.release.signature = base::base64_encode(read_text(argv[2]));
    offered.settings.pubkey = base::base64_encode(read_text(argv[3]));
    offered.installation.path = argv[4];
    offered.installation.kind = config::PackagingKind::AppImage;

    std::string fallback;
    update::AssembleReport report;
    auto start = std::chrono::steady_clock::now();
    auto package =
        mode == "chunks"
            ? update::download_update(offered, nullptr, nullptr,
                                      {.on_fallback = [&](std::string_view why) { fallback = why; }, .report = &report})
            : update::download_package(offered, nullptr, nullptr);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!package) {
        std::fprintf(stderr, "download failed: %s\n", package.error().message.c_str());
        return 1;
    }
    std::printf(
        "bytes %zu seconds %.3f requests %zu fetched_chunks %zu reused_chunks %zu rebuilt_chunks %zu "
        "one_range %s fallback %s\n",
        package->size(), elapsed, report.requests, report.chunks_fetched, report.chunks_reused, report.chunks_rebuilt,
        report.one_range_a_request ? "yes" : "no", fallback.empty() ? "none" : ("\"" + fallback + "\"").c_str());
    return 0;
}

int write_map(const std::string& version, const char* package_path, const char* output)
{
    const auto package = map_file(package_path);
    const auto map = version == "1"
                         ? update::encode_blockmap_v1(update::make_blockmap(package, update::chunking_parameters_v1))
                         : update::encode_blockmap(update::make_blockmap(package));
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(map.data()), static_cast<std::streamsize>(map.size()));
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "chunk" && argc == 4)
        return chunk(argv[2], std::atoi(argv[3]));
    if (command == "share" && argc == 4)
        return share(argv[2], argv[3]);
    if (command == "map" && argc == 5)
        return write_map(argv[2], argv[3], argv[4]);
    if (command == "update" && argc == 8)
        return run_update(argv[2], argv + 3);
    std::fprintf(stderr,
                 "usage: delta_bench chunk FILE RUNS | share OLD NEW | map 1|2 PACKAGE OUTPUT |\n"
                 "       update full|chunks URL MAP_URL SIGNATURE_FILE PUBKEY_FILE INSTALLED\n");
    return 2;
}
