// tvx-bench-install INSTALLATION_PATH PACKAGE_FILE
//
// Reads the package into memory (where the update task holds it), then times
// one AppImage installation. Prints "seconds=… peak_rss_kib=… package_kib=…".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <vector>

#include "update/install.h"

// The package is loaded whole before the clock starts, so the time covers install_package alone.
// Exit codes tell a caller what went wrong: 64 for wrong arguments, 66 for an unreadable package,
// 2 for a failed installation.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: tvx-bench-install INSTALLATION_PATH PACKAGE_FILE\n";
        return 64;
    }
    // Opening at the end makes tellg() the file's size. If the open fails, the buffer stays empty
    // and the stream test below reports it.
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> package(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in || !in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()))) {
        std::cerr << "cannot read " << argv[2] << '\n';
        return 66;
    }
    in.close();

    update::OfferedUpdate offered;
    offered.installation.path = argv[1];
    offered.installation.kind = config::PackagingKind::AppImage;
    auto start = std::chrono::steady_clock::now();
    auto result = update::install_package(offered, package);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::cerr << update::kind_name(result.error().kind) << ": " << result.error().message << '\n';
        return 2;
    }
    // On Linux ru_maxrss is the process's high-water mark in KiB, so it includes the package
    // buffer held here.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "seconds=" << seconds << " peak_rss_kib=" << usage.ru_maxrss
              << " package_kib=" << package.size() / 1024 << '\n';
    return 0;
}
