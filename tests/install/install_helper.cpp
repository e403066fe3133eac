// tvx-install-helper INSTALLATION_PATH PACKAGE_FILE
//
// Installs PACKAGE_FILE the way the running shell would, selected by this
// executable's own packaging marker, so that the tests can mark copies of it,
// give it fake privilege programs on PATH, or kill it midway. Prints "ready"
// once the package is in memory, the installer's records as "debug: …" and
// "warning: …", then "ok" or "KindName: message".
#include <fstream>
#include <iostream>
#include <vector>

#include "update/install.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: tvx-install-helper INSTALLATION_PATH PACKAGE_FILE\n";
        return 64;
    }
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> package(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in || !in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()))) {
        std::cerr << "cannot read " << argv[2] << '\n';
        return 66;
    }
    std::cout << "ready" << std::endl;

    update::OfferedUpdate offered;
    offered.installation.path = argv[1];
    update::InstallOptions options{
        .log =
            [](update::InstallLogLevel level, std::string_view text) {
                std::cout << (level == update::InstallLogLevel::Debug ? "debug: " : "warning: ") << text << std::endl;
            },
    };
    auto result = update::install_package(offered, package, options);
    if (!result) {
        std::cout << update::kind_name(result.error().kind) << ": " << result.error().message << std::endl;
        return 2;
    }
    std::cout << "ok" << std::endl;
    return 0;
}
