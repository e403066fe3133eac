#include "update/range_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/errno_text.h"
#include "base/http.h"
#include "base/unique_fd.h"
#include "update/binding.h"
#include "update/client.h"
#include "update/minisign.h"
#include "update/range_answer.h"

namespace update {
namespace {

constexpr std::string_view default_accept = "application/octet-stream";

using Failure = std::unexpected<std::string>;

static_assert(max_blockmap_package_length <= max_package_bytes,
              "a map may not describe a package that the whole download would refuse");

// The installed AppImage, mapped read-only for as long as it is cut and copied from.
class MappedFile {
public:
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path)
    {
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return Failure(base::errno_text("cannot open the installed AppImage", errno));
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            return Failure("the installed AppImage is not a regular file");
        MappedFile file;
        file.size_ = static_cast<std::size_t>(status.st_size);
        if (file.size_ == 0)
            return file;
        void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED)
            return Failure(base::errno_text("cannot map the installed AppImage", errno));
        file.data_ = static_cast<const std::uint8_t*>(data);
        return file;
    }
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile()
    {
        if (data_)
            ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    MappedFile() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct HashKey {
    std::size_t operator()(const ChunkHash& hash) const
    {
        std::size_t value;
        std::memcpy(&value, hash.data(), sizeof value);
        return value;
    }
};

// As for the whole download: the server's certificate and host name are
// always verified, whatever the feed's flags say.
ClientSettings client_settings(const OfferedUpdate& update)
{
    return {
        .settings = update.settings,
        .certificates = CertificateCheck::Always,
        .timeout = update.timeout,
        .proxy = update.proxy,
        .no_proxy = update.no_proxy,
    };
}

std::expected<BlockMap, std::string> fetch_blockmap(const OfferedUpdate& update, AssembleReport& report)
{
    auto request = client_request(update.blockmap_url->href(), with_default_accept(update.headers, default_accept),
                                  client_settings(update));
    if (!request)
        return Failure(std::move(request.error().message));
    std::vector<std::uint8_t> body;
    long status = 0;
    bool too_long = false;
    base::http::Handlers handlers{
        .on_head =
            [&](const base::http::ResponseHead& head) {
                status = head.status;
                return head.status == 200;
            },
        .on_chunk =
            [&](std::span<const char> chunk) {
                if (chunk.size() > max_blockmap_size - body.size()) {
                    too_long = true;
                    return false;
                }
                body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(chunk.data()),
                            reinterpret_cast<const std::uint8_t*>(chunk.data() + chunk.size()));
                return true;
            },
    };
    ++report.requests;
    auto outcome = base::http::get(*request, handlers);
    if (!outcome)
        return Failure("block map: " + outcome.error().message);
    if (status != 200)
        return Failure("block map: the server answered " + base::http::status_text(status));
    if (too_long)
        return Failure("block map: longer than " + std::to_string(max_blockmap_size) + " bytes");
    if (!outcome->completed)
        return Failure("block map: the transfer stopped");
    return decode_blockmap(body);
}

}  // namespace

std::vector<std::vector<ByteRange>> plan_range_requests(const BlockMap& map, const std::vector<bool>& missing,
                                                        std::size_t ranges_per_request)
{
    std::vector<ByteRange> ranges;
    for (std::size_t i = 0; i < map.chunks.size() && i < missing.size(); ++i) {
        if (!missing[i])
            continue;
        const Chunk& chunk = map.chunks[i];
        if (!ranges.empty() && ranges.back().first_chunk + ranges.back().chunk_count == i) {
            ranges.back().length += chunk.length;
            ++ranges.back().chunk_count;
        } else {
            ranges.push_back({.offset = chunk.offset, .length = chunk.length, .first_chunk = i, .chunk_count = 1});
        }
    }
    std::vector<std::vector<ByteRange>> requests;
    ranges_per_request = std::max<std::size_t>(ranges_per_request, 1);
    for (std::size_t i = 0; i < ranges.size(); i += ranges_per_request) {
        auto last = std::min(ranges.size(), i + ranges_per_request);
        requests.emplace_back(ranges.begin() + static_cast<std::ptrdiff_t>(i),
                              ranges.begin() + static_cast<std::ptrdiff_t>(last));
    }
    return requests;
}

std::string range_header_value(std::span<const ByteRange> ranges)
{
    std::string value = "bytes=";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i)
            value += ',';
        value += std::to_string(ranges[i].offset) + "-" + std::to_string(ranges[i].offset + ranges[i].length - 1);
    }
    return value;
}

std::expected<std::vector<std::uint8_t>, std::string> assemble_from_blockmap(const OfferedUpdate& update,
                                                                             AssembleReport* report_out)
{
    AssembleReport report;
    auto finish_report = [&] {
        if (report_out)
            *report_out = report;
    };
    if (!update.blockmap_url)
        return Failure("the offered entry has no block map");
    // The URLs are held to the whole download's rule: https, or http only when
    // the updater may speak plain HTTP anyway.
    for (const base::Url* url : {&*update.blockmap_url, &update.download_url}) {
        const std::string scheme = url->protocol();
        if (scheme != "https:" && !(scheme == "http:" && update.settings.dangerous_insecure_transport_protocol))
            return Failure("the URL must use https: " + url->href());
    }
    auto map = fetch_blockmap(update, report);
    if (!map) {
        finish_report();
        return Failure(std::move(map.error()));
    }
    auto installed = MappedFile::open(update.installation_path);
    if (!installed) {
        finish_report();
        return Failure(std::move(installed.error()));
    }

    // What the installed file holds, by hash; the first of equal chunks will do.
    std::unordered_map<ChunkHash, std::uint64_t, HashKey> have;
    const std::span<const std::uint8_t> old_bytes = installed->bytes();
    for (const Chunk& chunk : chunk_package(old_bytes))
        have.try_emplace(chunk.hash, chunk.offset);

    std::vector<std::uint8_t> package;
    try {
        package.resize(map->package_length);
    } catch (const std::bad_alloc&) {
        finish_report();
        return Failure("no memory for a package of " + std::to_string(map->package_length) + " bytes");
    }
    std::vector<bool> missing(map->chunks.size(), true);
    for (std::size_t i = 0; i < map->chunks.size(); ++i) {
        const Chunk& chunk = map->chunks[i];
        auto found = have.find(chunk.hash);
        // Equal hashes mean equal bytes, so the local chunk has this length too;
        // the bound keeps the copy inside the file even if that ever failed.
        if (found == have.end() || found->second + chunk.length > old_bytes.size())
            continue;
        std::memcpy(package.data() + chunk.offset, old_bytes.data() + found->second, chunk.length);
        missing[i] = false;
        ++report.chunks_reused;
    }
    report.chunks_fetched = map->chunks.size() - report.chunks_reused;

    const auto requests = plan_range_requests(*map, missing);
    const ClientSettings client = client_settings(update);
    for (const auto& ranges : requests) {
        Headers headers = with_default_accept(update.headers, default_accept);
        headers.emplace_back("Range", range_header_value(ranges));
        auto request = client_request(update.download_url.href(), std::move(headers), client);
        if (!request) {
            finish_report();
            return Failure(std::move(request.error().message));
        }
        RangeAnswer answer(*map, ranges, package);
        std::optional<std::string> refused;
        base::http::Handlers handlers{
            .on_head =
                [&](const base::http::ResponseHead& head) {
                    refused = answer.begin(head);
                    return !refused;
                },
            .on_chunk =
                [&](std::span<const char> chunk) {
                    report.bytes_fetched += chunk.size();
                    return answer.feed(chunk);
                },
        };
        ++report.requests;
        auto outcome = base::http::get(*request, handlers);
        finish_report();
        if (!outcome)
            return Failure(std::move(outcome.error().message));
        if (refused)
            return Failure(std::move(*refused));
        if (auto failed = answer.finish())
            return Failure(std::move(*failed));
        if (!outcome->completed)
            return Failure("the range transfer stopped");
    }
    finish_report();
    return package;
}

Result<std::vector<std::uint8_t>> download_update(const OfferedUpdate& update, DownloadChunkCallback on_chunk,
                                                  std::function<void()> on_download_finished,
                                                  const UpdateDownloadOptions& options)
{
    auto fall_back = [&](std::string_view reason) {
        if (options.on_fallback)
            options.on_fallback(reason);
    };
    // A .deb or .rpm installation has no package file of its own to reuse.
    const bool package_manager =
        update.packaging == config::PackagingKind::Deb || update.packaging == config::PackagingKind::Rpm;
    if (!package_manager && update.blockmap_url) {
        auto assembled = assemble_from_blockmap(update, options.report);
        if (!assembled) {
            fall_back(assembled.error());
        } else {
            // The assembled package counts as one chunk of its own length.
            if (on_chunk)
                on_chunk(assembled->size(), assembled->size());
            if (on_download_finished)
                on_download_finished();
            auto verified = verify_package_signature(*assembled, update.signature, update.settings.pubkey);
            if (verified) {
                // The binding depends on the signature and the offer alone, not
                // on how the bytes came: the whole download would fail it too.
                if (auto bound = check_signed_release(update); !bound)
                    return std::unexpected(std::move(bound.error()));
                return std::move(*assembled);
            }
            fall_back("the assembled package does not verify: " + verified.error().message);
        }
    }
    return download_package(update, std::move(on_chunk), std::move(on_download_finished));
}

}  // namespace update
