// SIGKILL at any moment of an AppImage installation leaves the installation
// path holding the complete old or the complete new AppImage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support.h"
#include "tests/support/child.h"

namespace {

using namespace install_test;
using namespace std::chrono_literals;

// The loop below waits (i + 1) / (kills_per_form - 2) of a full run before each kill. With 16 that
// is 1/14 for the first kill, exactly the full run for i = 13, and 15/14 and 16/14 for the last
// two. The count must stay above 2, or the divisor is no longer positive.
constexpr int kills_per_form = 16;

// Starts the helper on construction, with its standard output on a pipe so that wait_ready() can
// follow it.
class RunningHelper {
public:
    RunningHelper(const fs::path& app, const fs::path& package, const fs::path& tmpdir)
        : child_({.argv = {helper_program().string(), app.string(), package.string()},
                  .environment = test_support::Environment::current().set("TMPDIR", tmpdir.string()),
                  .in = test_support::Stream::inherit(),
                  .out = test_support::Stream::pipe()})
    {}

    // Blocks until the helper holds the package in memory and starts installing.
    bool wait_ready()
    {
        // Reading one byte at a time stops exactly at the line feed. End of file or a read error
        // ends the loop too, and the incomplete line then compares unequal to "ready".
        std::string line;
        char c;
        while (::read(child_.output_fd(), &c, 1) == 1 && c != '\n')
            line += c;
        return line == "ready";
    }

    // The exit status, -1 for a signal.
    int wait()
    {
        const int status = child_.wait();
        return child_.ended_by_signal() ? -1 : status;
    }

    // Waits after the signal, so the helper has ended before the test reads the installation path.
    // The status is ignored because a late kill may find the helper already finished.
    void kill()
    {
        child_.signal(SIGKILL);
        wait();
    }

private:
    test_support::Child child_;
};

TEST(KillSafety, a_killed_installation_leaves_exactly_the_old_or_the_new_appimage)
{
    Scratch scratch;
    fs::path tmp = scratch / "tmp";
    fs::create_directories(tmp);
    fs::path app = scratch / "apps" / "Tallyvox.AppImage";
    // Sizes and seeds both differ, so a truncated or mixed file equals neither of the two.
    const Bytes old_app = pattern_bytes(8 * 1024 * 1024, 1);
    const Bytes next_app = appimage_pattern(48 * 1024 * 1024, 2);

    struct Form {
        const char* what;
        fs::path package;
    } forms[] = {
        {"plain", scratch / "plain.AppImage"},
        {"gzip tar", scratch / "package.tar.gz"},
    };
    write_file(forms[0].package, next_app);
    write_file(forms[1].package, make_tar_gz({{.name = "Tallyvox.AppImage", .data = next_app, .mode = 0755}}));

    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        // One undisturbed run tells how long an installation takes here.
        write_file(app, old_app, 0755);
        auto start = std::chrono::steady_clock::now();
        {
            RunningHelper helper(app, form.package, tmp);
            ASSERT_TRUE(helper.wait_ready());
            // Restarted once the helper is ready, so process start and reading the package are not
            // counted. The kill delays below count from the same point.
            start = std::chrono::steady_clock::now();
            ASSERT_EQ(helper.wait(), 0);
        }
        auto full_run = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(read_file(app), next_app);

        int old_seen = 0;
        int new_seen = 0;
        for (int i = 0; i < kills_per_form; ++i) {
            // The round before may have left the new AppImage here.
            write_file(app, old_app, 0755);
            // Spread over the whole run and a little beyond it.
            auto delay = full_run * (i + 1) / (kills_per_form - 2);
            RunningHelper helper(app, form.package, tmp);
            ASSERT_TRUE(helper.wait_ready());
            std::this_thread::sleep_for(delay);
            helper.kill();

            Bytes found = read_file(app);
            bool is_old = found == old_app;
            bool is_new = found == next_app;
            EXPECT_TRUE(is_old || is_new) << "after a kill at " << std::chrono::duration<double>(delay).count()
                                          << " s the installation path holds " << found.size() << " other bytes";
            old_seen += is_old;
            new_seen += is_new;
            // A killed installer cannot clean up after itself.
            for (const auto& entry : fs::directory_iterator(tmp))
                fs::remove_all(entry.path());
        }
        // The counts are reported, not asserted: where the kills land depends on the machine's
        // speed.
        RecordProperty(std::string(form.what) == "plain" ? "plain_old_new" : "tar_old_new",
                       std::to_string(old_seen) + "/" + std::to_string(new_seen));
        std::cout << form.what << ": full run " << std::chrono::duration<double>(full_run).count() << " s, " << old_seen
                  << " kills left the old AppImage, " << new_seen << " the new one\n";
    }
}

}  // namespace
