// The read-ahead of the mount and the start profile it follows: what a
// recording read is what the image's profile lists, the read-ahead then puts
// exactly those blocks into the page cache, and an image whose profile is
// missing or damaged is read ahead whole. What is in the page cache is asked
// of the kernel (mincore), which reads nothing itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "tests/appimage/support.h"

namespace appimage_test {
namespace {

constexpr std::size_t block = 128 * 1024;  // the image's block size
const std::string header = "tallyvox-start-profile 1\n";

// Text that compresses but never repeats within a block, so that no block is
// stored as a hole (which the read-ahead has nothing to decode for).
std::string varied(std::size_t size, unsigned seed)
{
    std::string text;
    std::mt19937_64 random(seed);
    while (text.size() < size)
        text += std::to_string(random() % 1000000) + (random() % 7 ? " " : "\n");
    text.resize(size);
    return text;
}

// Which pages of the file the page cache holds; empty when it cannot be told.
std::vector<bool> resident_pages(const fs::path& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const off_t size = lseek(fd, 0, SEEK_END);
    void* mapped = size > 0 ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapped == MAP_FAILED)
        return {};
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((static_cast<std::size_t>(size) + page - 1) / page);
    const bool looked = mincore(mapped, static_cast<std::size_t>(size), in_core.data()) == 0;
    munmap(mapped, static_cast<std::size_t>(size));
    std::vector<bool> pages;
    if (looked)
        for (unsigned char entry : in_core)
            pages.push_back(entry & 1);
    return pages;
}

// The blocks of the file of which any page is in the page cache.
std::vector<std::size_t> resident_blocks(const fs::path& file)
{
    const std::size_t per_block = block / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::size_t> blocks;
    const auto pages = resident_pages(file);
    for (std::size_t index = 0; index < pages.size(); ++index)
        if (pages[index] && (blocks.empty() || blocks.back() != index / per_block))
            blocks.push_back(index / per_block);
    return blocks;
}

bool wholly_resident(const fs::path& file)
{
    const auto pages = resident_pages(file);
    return !pages.empty() && std::all_of(pages.begin(), pages.end(), [](bool in) { return in; });
}

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds timeout = 10s)
{
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_appdir(appdir, "first");
        write_text(appdir / "usr/lib/big.bin", varied(8 * block + 5000, 1));
        write_text(appdir / "usr/lib/other.bin", varied(2 * block, 2));
        fs::create_directories(runtime_dir);
    }

    // Starts the image, waits for AppRun and returns the mount.
    fs::path start_image()
    {
        child_.emplace(start({.argv = {image.string()},
                              .environment = with({{"RECORD", (scratch / "record").string()},
                                                   {"WAIT_FOR", (scratch / "go").string()},
                                                   {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                                   {"APPIMAGE_EXTRACT_AND_RUN", ""}})},
                             scratch / "streams"));
        if (!wait_for_file(scratch / "record"))
            return {};
        return read_record(scratch / "record").values.at("APPDIR");
    }

    void TearDown() override
    {
        if (!child_)
            return;
        write_text(scratch / "go", "");
        const auto outcome = ended(*child_);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
    }

    std::string profile_of(const fs::path& appimage)
    {
        const std::string offset = run({.argv = {appimage.string(), "--appimage-offset"}}).out;
        return run({.argv = {"unsquashfs", "-o", offset.substr(0, offset.find('\n')), "-cat", appimage.string(),
                             ".start-profile"}})
            .out;
    }

    Scratch scratch;
    fs::path appdir = scratch / "AppDir";
    fs::path image = scratch / "Tallyvox-1.0.0-x86_64.AppImage";
    fs::path runtime_dir = scratch / "run";
    std::optional<Child> child_;
};

TEST_F(ReadAhead, the_blocks_a_recording_reads_are_the_profile_and_the_read_ahead_reads_them_and_nothing_else)
{
    REQUIRE_FUSE();
    // One page in the third block, and two that straddle the seventh and eighth.
    write_text(scratch / "record-start.sh",
               "#!/bin/sh\n"
               "dd if=\"$APPDIR/usr/lib/big.bin\" of=/dev/null bs=4096 skip=64 count=1 status=none\n"
               "dd if=\"$APPDIR/usr/lib/big.bin\" of=/dev/null bs=4096 skip=223 count=2 status=none\n",
               0755);
    const std::string said = make_appimage(appdir, image, test_support::paths::appimage_runtime,
                                           {"--record-start", (scratch / "record-start.sh").string()});
    EXPECT_NE(said.find("start profile: 2 ranges, 0.4 MiB"), std::string::npos) << said;
    EXPECT_EQ(profile_of(image), header + "262144 131072 usr/lib/big.bin\n786432 262144 usr/lib/big.bin\n");

    const fs::path mounted = start_image();
    ASSERT_FALSE(mounted.empty());
    const fs::path big = mounted / "usr/lib/big.bin";
    const std::vector<std::size_t> profiled = {2, 6, 7};
    EXPECT_TRUE(wait_until([&] { return resident_blocks(big) == profiled; })) << resident_blocks(big).size();
    // Time for anything else it might read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(resident_blocks(big), profiled);
    EXPECT_TRUE(resident_blocks(mounted / "usr/lib/other.bin").empty());
    EXPECT_TRUE(resident_blocks(mounted / "usr/lib/Tallyvox/resources/runtime/blob.bin").empty());
}

// Half a profile would read ahead half of what a start needs and nothing
// else: whatever is wrong with it, the image is read ahead whole instead.
TEST_F(ReadAhead, an_image_without_a_sound_profile_is_read_ahead_whole)
{
    REQUIRE_FUSE();
    const struct {
        const char* name;
        std::optional<std::string> profile;
    } cases[] = {
        {"none", std::nullopt},
        {"not a profile", "0 131072 usr/lib/big.bin\n"},
        {"a later version", "tallyvox-start-profile 2\n0 131072 usr/lib/big.bin\n"},
        {"a path out of the image", header + "0 131072 ../AppDir/usr/lib/big.bin\n"},
        {"an absolute path", header + "0 131072 /usr/lib/big.bin\n"},
        {"a range of no bytes", header + "0 0 usr/lib/big.bin\n"},
        {"a range past the end of numbers", header + "18446744073709551615 2 usr/lib/big.bin\n"},
        {"a line without a path", header + "0 131072\n"},
        {"cut short", header + "0 131072 usr/lib/big.bin\n131072 131072 usr/li"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(appdir / ".start-profile");
        if (c.profile)
            write_text(appdir / ".start-profile", *c.profile);
        make_appimage(appdir, image);
        fs::remove(scratch / "record");
        fs::remove(scratch / "go");
        const fs::path mounted = start_image();
        ASSERT_FALSE(mounted.empty());
        EXPECT_TRUE(wait_until([&] {
            return wholly_resident(mounted / "usr/lib/big.bin") && wholly_resident(mounted / "usr/lib/other.bin");
        }));
        write_text(scratch / "go", "");
        const auto outcome = ended(*child_);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        child_.reset();
    }
}

TEST_F(ReadAhead, a_recording_that_cannot_be_made_packs_the_image_without_a_profile)
{
    REQUIRE_FUSE();
    const struct {
        const char* name;
        std::string program;
        std::string said;
    } cases[] = {
        {"the program fails", "#!/bin/sh\ncat \"$APPDIR/usr/lib/big.bin\" >/dev/null\nexit 3\n",
         "the recording failed"},
        {"it reads nothing", "#!/bin/sh\ntrue\n", "the recording failed"},
        {"the recordings differ",
         "#!/bin/sh\n"
         "if [ -e \"$0.once\" ]; then skip=0; else skip=100; touch \"$0.once\"; fi\n"
         "dd if=\"$APPDIR/usr/lib/big.bin\" of=/dev/null bs=4096 skip=$skip count=1 status=none\n",
         "two recordings differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = scratch / (std::string("record-") + std::to_string(&c - cases) + ".sh");
        write_text(program, c.program, 0755);
        const std::string said =
            make_appimage(appdir, image, test_support::paths::appimage_runtime, {"--record-start", program.string()});
        EXPECT_NE(said.find("start profile: none (" + c.said + ")"), std::string::npos) << said;
        EXPECT_EQ(profile_of(image), "");
    }
}

}  // namespace
}  // namespace appimage_test
