// The release journey's last legs: the release that scripts/release-journey.sh
// published, served by nginx over https with a test CA on the endpoint the
// builds carry, and the earlier version's AppImage (installed in a temporary
// home) and .deb (installed with dpkg, a stand-in pkexec on PATH) updated to
// it through the prompt, the later version running afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>

#include "base/environment.h"
#include "tests/packaging/support.h"
#include "tests/support/files.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"

namespace {

using namespace packaging_test;

constexpr auto start_timeout = 60s;
constexpr auto update_timeout = 120s;

// What the script wrote: the versions, the endpoint's port and path, the
// release folder's root and the earlier version's packages.
struct Journey {
    std::string version_a, version_b, package_version_b;
    unsigned port = 0;
    std::string endpoint_path;  // "/…/latest.json"
    fs::path site, appimage_a, deb_a, appimage_b;
};

std::optional<Journey> read_journey(std::string& why)
{
    auto file = base::env_path("TALLYVOX_JOURNEY");
    if (!file) {
        why = "run by scripts/release-journey.sh, which names its release in TALLYVOX_JOURNEY";
        return std::nullopt;
    }
    std::ifstream in(*file);
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) {
        why = "TALLYVOX_JOURNEY names no journey file: " + file->string();
        return std::nullopt;
    }
    return Journey{
        .version_a = j.at("version_a"),
        .version_b = j.at("version_b"),
        .package_version_b = j.at("package_version_b"),
        .port = j.at("port"),
        .endpoint_path = j.at("endpoint_path"),
        .site = std::string(j.at("site")),
        .appimage_a = std::string(j.at("appimage_a")),
        .deb_a = std::string(j.at("deb_a")),
        .appimage_b = std::string(j.at("appimage_b")),
    };
}

std::string read_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Debian's nginx started by hand: its own configuration, pid, logs and temp
// paths in a scratch directory, serving the release folder over https with
// the test CA's certificate for 127.0.0.1. The manifest is served with no
// cache lifetime and the packages as immutable, as docs/releasing.md says.
class Nginx {
public:
    Nginx(const Journey& journey, const fs::path& dir) : dir_(dir)
    {
        const auto& certs = test_support::certificates();
        fs::create_directories(dir / "temp");
        std::ofstream(dir / "nginx.conf")
            << "daemon off;\n"
               "worker_processes 1;\n"
               "pid "
            << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
            << " info;\n"
               "events { worker_connections 64; }\n"
               "http {\n"
               "  include /etc/nginx/mime.types;\n"
               "  log_format journey '$request_uri $status \"$http_user_agent\"';\n"
               "  access_log "
            << (dir / "access.log").string() << " journey;\n"
            << "  client_body_temp_path " << (dir / "temp/body").string() << ";\n"
            << "  proxy_temp_path " << (dir / "temp/proxy").string() << ";\n"
            << "  fastcgi_temp_path " << (dir / "temp/fastcgi").string() << ";\n"
            << "  uwsgi_temp_path " << (dir / "temp/uwsgi").string() << ";\n"
            << "  scgi_temp_path " << (dir / "temp/scgi").string() << ";\n"
            << "  server {\n"
               "    listen 127.0.0.1:"
            << journey.port << " ssl;\n"
            << "    ssl_certificate " << certs.server_cert.string() << ";\n"
            << "    ssl_certificate_key " << certs.server_key.string() << ";\n"
            << "    root " << journey.site.string() << ";\n"
            << "    location = " << journey.endpoint_path
            << " { add_header Cache-Control \"no-cache\"; }\n"
               "    location / { add_header Cache-Control \"public, max-age=31536000, "
               "immutable\"; }\n"
               "  }\n"
               "}\n";
        server_.emplace(start({"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()}, {},
                              dir / "nginx.stderr"));
        listening_ = test_support::poll_until(10s, 50ms, [&] {
            return run({"curl", "-sf", "-o", "/dev/null", "--cacert", certs.ca.string(),
                        "https://127.0.0.1:" + std::to_string(journey.port) + journey.endpoint_path})
                       .status == 0;
        });
    }

    bool listening() const { return listening_; }
    std::string errors() const { return read_text(dir_ / "error.log") + read_text(dir_ / "nginx.stderr"); }

    // Whether a shell of `version` has asked for the manifest.
    bool asked_by(const std::string& version, const std::string& endpoint_path) const
    {
        const std::string line = endpoint_path + " 200 \"tallyvox-updater/" + version + "\"";
        return read_text(dir_ / "access.log").find(line) != std::string::npos;
    }
    std::string log() const { return read_text(dir_ / "access.log"); }

private:
    fs::path dir_;
    std::optional<Child> server_;
    bool listening_ = false;
};

class ReleaseJourney : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        journey_ = read_journey(why);
        if (!journey_)
            GTEST_SKIP() << why;
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X server (DISPLAY)";
        if (!fs::exists("/usr/sbin/nginx"))
            GTEST_SKIP() << "needs Debian's nginx (nginx-light)";
        // nginx's workers read the release as another user.
        fs::permissions(scratch_.path(), fs::perms(0755));
        nginx_.emplace(*journey_, scratch_ / "nginx");
        ASSERT_TRUE(nginx_->listening()) << nginx_->errors();
    }

    // What a user's session would have, trusting the test CA only.
    EnvironmentChanges environment(const fs::path& home) const
    {
        const auto& certs = test_support::certificates();
        fs::create_directories(certs.directory / "no-other-roots");
        EnvironmentChanges env = shell_environment(home);
        env["SSL_CERT_FILE"] = certs.ca.string();
        env["SSL_CERT_DIR"] = (certs.directory / "no-other-roots").string();
        return env;
    }

    // Waits for the prompt of `shell` and answers "Update" (the default button).
    void answer_update(const Child& shell, const fs::path& log)
    {
        auto prompt = wait_window(shell.pid(), "Update available", start_timeout);
        ASSERT_TRUE(prompt) << "no prompt; nginx saw:\n" << nginx_->log() << read_text(log);
        ASSERT_EQ(test_support::press_keys(prompt->id, "Return"), 0);
    }

    // The later version asks for the manifest once it runs.
    void expect_version_b_running(const fs::path& log)
    {
        EXPECT_TRUE(test_support::poll_until(
            update_timeout, 200ms, [&] { return nginx_->asked_by(journey_->version_b, journey_->endpoint_path); }))
            << "no request from " << journey_->version_b << "; nginx saw:\n"
            << nginx_->log() << read_text(log);
    }

    test_support::TempDir scratch_;
    std::optional<Journey> journey_;
    std::optional<Nginx> nginx_;
};

TEST_F(ReleaseJourney, the_earlier_appimage_installed_in_a_home_updates_to_the_published_one_and_runs_it)
{
    const fs::path home = scratch_ / "home";
    const fs::path installed = home / "Applications/Tallyvox.AppImage";
    fs::create_directories(installed.parent_path());
    fs::copy_file(journey_->appimage_a, installed);
    fs::permissions(installed, fs::perms(0755));

    EnvironmentChanges env = environment(home);
    // The FUSE mount where it works (root here), else as AppImages run without FUSE.
    if (::geteuid() != 0 || !fs::exists("/dev/fuse"))
        env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    const fs::path log = scratch_ / "appimage.stderr";
    Child shell = start({installed.string()}, env, log);
    answer_update(shell, log);

    const std::string new_bytes = read_text(journey_->appimage_b);
    EXPECT_TRUE(test_support::poll_until(update_timeout, 200ms, [&] { return read_text(installed) == new_bytes; }))
        << "the installed AppImage is not the published one\n"
        << read_text(log);
    expect_version_b_running(log);
}

TEST_F(ReleaseJourney, the_earlier_deb_installed_with_dpkg_updates_through_pkexec_to_the_published_one_and_runs_it)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing a package with dpkg needs root";
    if (!system_tests_enabled())
        GTEST_SKIP() << "changes the system: runs only with CI=true or TALLYVOX_SYSTEM_TESTS=1";
    if (run({"dpkg-query", "-W", "tallyvox"}).status == 0 || fs::exists("/usr/bin/tallyvox"))
        GTEST_SKIP() << "Tallyvox is installed on this system already; leaving it alone";
    struct Purge {
        ~Purge() { (void)run({"dpkg", "--purge", "tallyvox"}); }
    } purge;
    Outcome installed = run({"dpkg", "-i", journey_->deb_a.string()}, {{"DEBIAN_FRONTEND", "noninteractive"}});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    // pkexec cannot run here (no polkit agent): a stand-in that runs the
    // command as the root we are, as pkexec would after the user agreed.
    const fs::path bin = scratch_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "pkexec") << "#!/bin/sh\necho \"$*\" >> '" << (scratch_ / "pkexec.calls").string()
                                  << "'\nexec \"$@\"\n";
    fs::permissions(bin / "pkexec", fs::perms(0755));

    const fs::path home = scratch_ / "home";
    fs::create_directories(home);
    EnvironmentChanges env = environment(home);
    env["PATH"] = bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    env["DEBIAN_FRONTEND"] = "noninteractive";
    const fs::path log = scratch_ / "deb.stderr";
    Child shell = start({"/usr/bin/tallyvox"}, env, log);
    answer_update(shell, log);

    EXPECT_TRUE(test_support::poll_until(
        update_timeout, 200ms,
        [&] {
            return run({"dpkg-query", "-W", "-f=${Version}", "tallyvox"}).out == journey_->package_version_b;
        }))
        << "dpkg did not install the published package\n"
        << read_text(scratch_ / "pkexec.calls") << read_text(log);
    EXPECT_NE(read_text(scratch_ / "pkexec.calls").find("dpkg -i -- "), std::string::npos);
    expect_version_b_running(log);
}

}  // namespace
