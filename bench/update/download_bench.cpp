// One download_package run: download_bench URL SIGNATURE_FILE PUBKEY_FILE
// [VERSION] (the .minisig and minisign.pub texts, and the offered version that
// a bound signature must name). Prints the package size, the time taken and
// the peak resident memory of this process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "update/download.h"

namespace {

std::string read_text(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: download_bench URL SIGNATURE_FILE PUBKEY_FILE [VERSION]\n");
        return 2;
    }
    auto url = base::Url::parse(argv[1]);
    if (!url) {
        std::fprintf(stderr, "bad URL: %s\n", url.error().message.c_str());
        return 2;
    }
    update::OfferedUpdate offered;
    offered.release.download_url = *url;
    offered.release.signature = base::base64_encode(read_text(argv[2]));
    offered.settings.pubkey = base::base64_encode(read_text(argv[3]));
    if (argc == 5)
        offered.release.version = argv[4];

    auto start = std::chrono::steady_clock::now();
    auto package = update::download_package(offered, nullptr, nullptr);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!package) {
        std::fprintf(stderr, "download failed: %s\n", package.error().message.c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes %zu seconds %.3f peak_rss_kib %ld\n", package->size(), elapsed, usage.ru_maxrss);
    return 0;
}
