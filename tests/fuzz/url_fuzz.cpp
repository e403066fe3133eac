// The URL parser: input, then optionally a NUL byte and a base URL. A parsed
// URL must serialise to a text that parses back to itself, and every accessor
// must work on it.
#include "base/url.h"
#include "fuzz_input.h"

namespace {

void read_every_part(const base::Url& url)
{
    std::size_t total = url.protocol().size() + url.username().size() + url.password().size() + url.host().size() +
                        url.hostname().size() + url.port().size() + url.pathname().size() + url.search().size() +
                        url.hash().size() + url.origin().size() + url.href_without_fragment().size() +
                        url.scheme().size() + url.hostname_view().size() + url.pathname_view().size();
    if (auto query = url.query())
        total += query->size();
    if (auto fragment = url.fragment())
        total += fragment->size();
    FUZZ_CHECK(total >= url.scheme().size());
    FUZZ_CHECK(url.protocol() == std::string(url.scheme()) + ":");
    FUZZ_CHECK(url.href().starts_with(url.protocol()));
    (void)url.port_number();
    (void)url.port_or_default();
    (void)url.is_special();
    (void)url.has_credentials();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Fields fields(data, size);
    std::string_view input = fields.next();
    std::optional<base::Url> base_url;
    if (fields.has_more()) {
        auto parsed = base::Url::parse(fields.next());
        if (parsed)
            base_url = std::move(*parsed);
    }
    auto url = base::Url::parse(input, base_url ? &*base_url : nullptr);
    if (!url)
        return 0;
    read_every_part(*url);
    auto again = base::Url::parse(url->href());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == url->href());
    return 0;
}
