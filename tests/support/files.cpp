#include "tests/support/files.h"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/read_file.h"

namespace test_support {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& file)
{
    auto text = base::read_whole_file(file.c_str());
    return text ? std::optional(std::move(*text)) : std::nullopt;
}

}  // namespace

std::string read_file(const std::filesystem::path& file)
{
    return read_whole(file).value_or(std::string());
}

std::string read_existing_file(const std::filesystem::path& file)
{
    auto text = read_whole(file);
    if (!text)
        throw std::runtime_error("cannot read " + file.string());
    return std::move(*text);
}

void write_file(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace test_support
