// The static-server recipe of docs/releasing.md, run as written: its nginx
// server block, taken out of the document, serves a release folder that
// publish made, over https with the test CA, and every kind of installed
// shell takes the release from it, an AppImage through its chunk path too
// (nginx answers several ranges as multipart/byteranges). Skipped where
// nginx is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "tests/packaging/release_packages.h"
#include "tests/packaging/support.h"
#include "tests/support/minisign_key.h"
#include "tests/support/paths.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"

namespace {

using namespace packaging_test;

constexpr const char* nginx_binary = "/usr/sbin/nginx";

// The server block of the recipe, without the indentation of the document.
std::string recipe_server_block()
{
    // Read from the source tree at run time, so an edit of the document is tested without changing
    // this code.
    std::istringstream doc(
        test_support::read_existing_file(fs::path(test_support::paths::source_dir) / "docs/releasing.md"));
    std::string line, block;
    bool in_section = false, in_block = false;
    while (std::getline(doc, line)) {
        // Any heading of this level sets the flag anew, so a server block in another section of
        // the document is not picked up.
        if (line.starts_with("### "))
            in_section = line == "### A static server (nginx)";
        if (in_section && line == "    server {")
            in_block = true;
        if (in_block) {
            // The minimum is needed for blank lines: substr(4) on a shorter string throws. An
            // empty line simply stays empty.
            block += line.substr(std::min<std::size_t>(4, line.size())) + "\n";
            // Only a brace indented by exactly four spaces closes the server block; those of the
            // location blocks inside are indented deeper. The brace has already been appended, so
            // the returned block is complete.
            if (line == "    }")
                return block;
        }
    }
    // Reached when the heading, the block or its closing brace is not found. The test treats the
    // empty string as a failure, so a renamed heading does not go unnoticed.
    return {};
}

// Binds to port 0, for which the kernel picks a free port, and asks which one it was. Returns 0 on
// failure. Only the number is handed on, since nginx can bind the port only when this socket no
// longer holds it.
std::uint16_t unused_port()
{
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Tells only that something listens on the port: the TCP connection is made, but no TLS or HTTP is
// spoken.
bool accepts(std::uint16_t port)
{
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(NginxRecipe, serves_a_published_release_that_every_kind_of_shell_takes)
{
    if (!fs::exists(nginx_binary))
        GTEST_SKIP() << "nginx is not installed (nginx-light)";
    std::string server = recipe_server_block();
    ASSERT_FALSE(server.empty()) << "no nginx server block in the static-server recipe";
    const TempDir scratch;
    // nginx's workers run as another user: everything they serve is readable.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const auto& certificates = test_support::certificates();
    // Chosen before the configuration and the release are made, because the port goes into nginx's
    // listen line and into the URLs that publish writes.
    const std::uint16_t port = unused_port();
    ASSERT_NE(port, 0);
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    // Only what names this machine is replaced; the locations are the recipe's.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;"},
             {"server_name releases.example.com;", "server_name 127.0.0.1;"},
             {"/etc/ssl/releases.example.com.pem", certificates.server_cert.string()},
             {"/etc/ssl/private/releases.example.com.key", certificates.server_key.string()},
             {"root /srv/releases;", "root " + (scratch / "srv").string() + ";"}}) {
        // A text that is missing fails the test with the recipe printed. Otherwise nginx would run
        // with the document's example name or paths.
        const auto at = server.find(from);
        ASSERT_NE(at, std::string::npos) << from << " is not in the recipe:\n" << server;
        server.replace(at, from.size(), to);
    }
    // Takes nginx's temporary files, whose built-in locations may not be writable for the user
    // running the test. It also serves below as a certificate directory without certificates.
    fs::create_directories(scratch / "temp");
    const std::string temp = (scratch / "temp").string();
    // The document has only a server block, so the rest of a full configuration is supplied here.
    // The brace after the block closes http. The pid file and error log go into scratch, away from
    // an nginx installed on the machine.
    test_support::write_file(scratch / "nginx.conf",
                             "worker_processes 1;\npid " + (scratch / "nginx.pid").string() + ";\nerror_log " +
                                 (scratch / "error.log").string() +
                                 ";\nevents {}\nhttp {\n"
                                 "include /etc/nginx/mime.types;\naccess_log off;\nclient_body_temp_path " +
                                 temp + ";\nproxy_temp_path " + temp + ";\nfastcgi_temp_path " + temp +
                                 ";\nuwsgi_temp_path " + temp + ";\nscgi_temp_path " + temp + ";\n" + server + "}\n");

    // The release, as step 5 makes it and step 7 uploads it.
    const fs::path dist = scratch / "dist";
    fs::create_directories(dist);
    // The last argument differs for each kind, so the three packages have different content.
    for (PackageKind kind : {PackageKind::AppImage, PackageKind::Deb, PackageKind::Rpm})
        make_package(kind, "0.2.6", dist, "released " + std::to_string(static_cast<int>(kind)));
    const test_support::MinisignKey key;
    const fs::path folder = scratch / "srv/tallyvox-releases/0.2.6";
    // The base URL must name the place where nginx will serve the output folder: root is
    // scratch/srv, so srv/tallyvox-releases/0.2.6 appears under /tallyvox-releases/0.2.6.
    Outcome published = run({release_tool().string(), "publish", "--version", "0.2.6", "--packages", dist.string(),
                             "--secret-key", key.secret_key_file().string(), "--pubkey", key.public_key_file().string(),
                             "--base-url", origin + "/tallyvox-releases/0.2.6", "--output", folder.string()});
    ASSERT_EQ(published.status, 0) << published.err;
    // The manifest also goes to an address without a version. An installed shell asks there, as it
    // cannot know the number of the next release.
    fs::create_directories(scratch / "srv/tallyvox-releases/updates");
    fs::copy_file(folder / "latest.json", scratch / "srv/tallyvox-releases/updates/latest.json");
    // The capital X adds the execute bit only to directories and to files that already have one,
    // so nginx's workers can enter the folders.
    ASSERT_EQ(run({"chmod", "-R", "a+rX", (scratch / "srv").string()}).status, 0);

    // Checking the configuration first turns a syntax error in the recipe into a clear failure
    // that shows the block, instead of a wait for a port that never opens.
    Outcome tested = run({nginx_binary, "-t", "-c", (scratch / "nginx.conf").string()});
    ASSERT_EQ(tested.status, 0) << tested.err << "\n" << server;
    // With "daemon off;" nginx stays in the foreground, so the child held here is the server
    // itself and not a parent that exits at once.
    Child nginx =
        start({nginx_binary, "-c", (scratch / "nginx.conf").string(), "-g", "daemon off;"}, {}, scratch / "stderr");
    ASSERT_TRUE(test_support::poll_until(20s, 50ms, [&] { return accepts(port); }))
        << test_support::read_file(scratch / "error.log");

    // The two SSL variables replace the default certificate places of OpenSSL, so the test CA is
    // what the tool trusts. Both spellings of the proxy variable are set because programs differ
    // in which they read.
    const EnvironmentChanges trust = {{"SSL_CERT_FILE", certificates.ca.string()},
                                      {"SSL_CERT_DIR", (scratch / "temp").string()},
                                      {"NO_PROXY", "127.0.0.1"},
                                      {"no_proxy", "127.0.0.1"}};
    const std::string endpoint = origin + "/tallyvox-releases/updates/latest.json";
    const std::string image = package_file_name(PackageKind::AppImage, "0.2.6");
    std::string installed = test_support::read_existing_file(dist / image);
    // One flipped bit in the middle makes the installed image differ from the release while almost
    // all of it still matches. The chunk path thus has much to reuse and something to fetch.
    installed[installed.size() / 2] ^= 1;
    test_support::write_file(scratch / "installed.AppImage", installed);
    for (const std::string kind : {"appimage", "deb", "rpm"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> args = {release_tool().string(),
                                         "check",
                                         "--endpoint",
                                         endpoint,
                                         "--kind",
                                         kind,
                                         "--current-version",
                                         "0.2.5",
                                         "--pubkey",
                                         key.pubkey_base64(),
                                         "--download"};
        // Only an AppImage is put together from an installed file. The "assembled " expected below
        // shows that the chunk path was really taken, since a full download would also end with
        // status 0.
        if (kind == "appimage")
            args.insert(args.end(), {"--installed", (scratch / "installed.AppImage").string()});
        Outcome checked = run(args, trust, 60s);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("the package is version 0.2.6 itself"), std::string::npos) << checked.out;
        if (kind == "appimage") {
            EXPECT_NE(checked.out.find("assembled "), std::string::npos) << checked.out;
        }
    }
    // The cache lifetimes the recipe promises.
    auto head = [&](const std::string& path) {
        // -I sends a HEAD request, so the headers come without the package. curl gets the test CA
        // as an option because these runs are not given the trust variables.
        return run({"curl", "-sS", "-I", "--cacert", certificates.ca.string(), origin + path}, {}, 30s).out;
    };
    // The manifest keeps its address while its content changes with a release, so caches must ask
    // again. A package's address contains its version, so it may be kept for 31536000 seconds,
    // which is 365 days.
    EXPECT_NE(head("/tallyvox-releases/updates/latest.json").find("Cache-Control: no-cache"), std::string::npos);
    const std::string package_head = head("/tallyvox-releases/0.2.6/" + image);
    EXPECT_NE(package_head.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos)
        << package_head;
    EXPECT_NE(package_head.find("Content-Type: application/octet-stream"), std::string::npos) << package_head;
}

}  // namespace
