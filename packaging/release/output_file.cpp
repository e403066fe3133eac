/*
 * Writes the bytes to a neighbour of the target, then renames it into place, so a failed write
 * leaves an existing target untouched. Sharing a directory normally puts both names on one
 * filesystem, which the rename needs.
 */
#include "packaging/release/output_file.h"

#include <fstream>
#include <system_error>

namespace release {

std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                 std::string_view what)
{
    std::filesystem::path partial = target;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so the one test after it catches a failed open,
        // write or flush.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return std::unexpected("cannot write " + partial.string());
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, target, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return std::unexpected("cannot move the " + std::string(what) + " to " + target.string() + ": " +
                               error.message());
    }
    return {};
}

}  // namespace release
