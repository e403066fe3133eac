// Replays saved inputs through a fuzz target's entry point, so that every
// input a fuzzer once found stays fixed in the ordinary build. Arguments are
// files or directories (read recursively); a missing directory is empty.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file)
{
    std::string data;
    try {
        data = test_support::read_existing_file(file);
    } catch (const std::runtime_error&) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    // A heap copy of exactly the input's size, so that AddressSanitizer sees a
    // read past its end as libFuzzer would.
    auto* copy = new std::uint8_t[data.size() + (data.empty() ? 1 : 0)];
    std::copy(data.begin(), data.end(), copy);
    LLVMFuzzerTestOneInput(copy, data.size());
    delete[] copy;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path arg = argv[i];
        std::error_code error;
        if (fs::is_directory(arg, error)) {
            for (const auto& entry : fs::recursive_directory_iterator(arg))
                if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                    files.push_back(entry.path());
        } else if (fs::exists(arg, error)) {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    std::size_t failures = 0;
    for (const auto& file : files) {
        // Printed first, so that the log names the input that crashed.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        if (!replay(file))
            ++failures;
    }
    std::printf("%zu inputs replayed\n", files.size() - failures);
    if (files.empty()) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
