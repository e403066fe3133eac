// Splitting one fuzz input into several fields, and the check that turns a
// broken property into a crash the fuzzer (or the replay test) reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

// The fields of an input are separated by a NUL byte, which none of the texts
// under test can usefully hold; a missing field is empty.
class Fields {
public:
    Fields(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    std::string_view next()
    {
        std::size_t end = rest_.find('\0');
        std::string_view field = rest_.substr(0, end);
        rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
        return field;
    }
    bool has_more() const { return rest_.data() != nullptr && !rest_.empty(); }
    // Everything not yet taken, NUL bytes included (for binary payloads).
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

inline std::span<const std::uint8_t> bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::abort();
}

}  // namespace fuzz

// Checked in every build type, unlike assert().
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::property_failed(#condition, __FILE__, __LINE__))
