#include "update/range_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/http.h"
#include "update/binding.h"
#include "update/client.h"
#include "update/install_support.h"
#include "update/minisign.h"

namespace update {
namespace {

constexpr std::string_view default_accept = "application/octet-stream";
// Bounds on what a range answer may hold besides the bytes asked for.
constexpr std::size_t max_part_header_bytes = 8 * 1024;
constexpr std::size_t max_framing_bytes = 64 * 1024;

using Failure = std::unexpected<std::string>;

static_assert(max_blockmap_package_length <= max_package_bytes,
              "a map may not describe a package that the whole download would refuse");

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

struct ContentRange {
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> parse_content_range(std::string_view value)
{
    value = trim(value);
    if (value.size() < 6 || !equal_ignoring_case(value.substr(0, 6), "bytes "))
        return std::nullopt;
    value = trim(value.substr(6));
    auto dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = parse_decimal(value.substr(0, dash));
    auto last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{.first = *first, .last = *last};
    std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        auto parsed = parse_decimal(total);
        if (!parsed || *last >= *parsed)
            return std::nullopt;
        range.total = parsed;
    }
    return range;
}

// The boundary of a "multipart/byteranges; boundary=..." content type.
std::optional<std::string> byteranges_boundary(std::string_view content_type)
{
    auto semicolon = content_type.find(';');
    if (!equal_ignoring_case(trim(content_type.substr(0, semicolon)), "multipart/byteranges"))
        return std::nullopt;
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        std::string_view parameter = trim(content_type.substr(0, semicolon));
        if (parameter.size() <= 9 || !equal_ignoring_case(parameter.substr(0, 9), "boundary="))
            continue;
        std::string_view boundary = parameter.substr(9);
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        // RFC 2046 allows 1 to 70 characters.
        if (boundary.empty() || boundary.size() > 70)
            return std::nullopt;
        return std::string(boundary);
    }
    return std::nullopt;
}

// The installed AppImage, mapped read-only for as long as it is cut and copied from.
class MappedFile {
public:
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path)
    {
        install_support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return Failure("cannot open the installed AppImage: " + std::string(std::strerror(errno)));
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            return Failure("the installed AppImage is not a regular file");
        MappedFile file;
        file.size_ = static_cast<std::size_t>(status.st_size);
        if (file.size_ == 0)
            return file;
        void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED)
            return Failure("cannot map the installed AppImage: " + std::string(std::strerror(errno)));
        file.data_ = static_cast<const std::uint8_t*>(data);
        return file;
    }
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {
    }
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
        .on_head = [&](const base::http::ResponseHead& head) {
            status = head.status;
            return head.status == 200;
        },
        .on_chunk = [&](std::span<const char> chunk) {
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

// Takes the body of one range answer apart, as it streams in: a single part
// described by the answer's Content-Range, or the parts of a
// multipart/byteranges body. Every part must be exactly one of the ranges
// asked for, and each range must come once; a chunk's bytes are checked
// against the map as soon as its last byte is in.
class RangeAnswer {
public:
    RangeAnswer(const BlockMap& map, std::span<const ByteRange> ranges, std::vector<std::uint8_t>& package)
        : map_(map), ranges_(ranges), package_(package), done_(ranges.size(), false)
    {
    }

    std::optional<std::string> begin(const base::http::ResponseHead& head)
    {
        if (head.status != 206)
            return "the server answered " + base::http::status_text(head.status) + " instead of 206 Partial Content";
        if (auto encoding = head.header("Content-Encoding"); encoding && !equal_ignoring_case(trim(*encoding), "identity"))
            return "the range answer is encoded (" + *encoding + ")";
        if (auto type = head.header("Content-Type")) {
            if (auto boundary = byteranges_boundary(*type)) {
                delimiter_ = "--" + *boundary;
                state_ = State::Framing;
                return std::nullopt;
            }
        }
        auto range = head.header("Content-Range");
        if (!range)
            return "the range answer has neither Content-Range nor parts";
        return start_part(*range);
    }

    // False when the transfer should stop; `error()` says why.
    bool feed(std::span<const char> data)
    {
        while (!data.empty() && !error_) {
            if (state_ == State::Body) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left_));
                std::memcpy(package_.data() + cursor_, data.data(), n);
                cursor_ += n;
                left_ -= n;
                data = data.subspan(n);
                check_finished_chunks();
                if (left_ == 0 && !error_)
                    state_ = delimiter_.empty() ? State::Trailing : State::Framing;
                continue;
            }
            if (state_ == State::Trailing) {
                error_ = "the range answer holds more bytes than asked for";
                break;
            }
            // Framing or part headers: line by line.
            const char c = data.front();
            data = data.subspan(1);
            if (++framing_ > max_framing_bytes) {
                error_ = "the range answer's framing is too long";
                break;
            }
            if (c != '\n') {
                line_ += c;
                if (line_.size() > max_part_header_bytes)
                    error_ = "a line of the range answer is too long";
                continue;
            }
            std::string line = std::move(line_);
            line_.clear();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            on_line(line);
        }
        return !error_;
    }

    std::optional<std::string> finish()
    {
        if (error_)
            return error_;
        if (state_ == State::Body)
            return "the range answer ended inside a part";
        if (!delimiter_.empty() && state_ != State::Closed)
            return "the range answer ended before its closing delimiter";
        for (bool done : done_)
            if (!done)
                return "the range answer left out a range that was asked for";
        return std::nullopt;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    enum class State { Framing, PartHeaders, Body, Trailing, Closed };

    void on_line(std::string_view line)
    {
        switch (state_) {
        case State::Framing:
            if (line == delimiter_) {
                state_ = State::PartHeaders;
                part_range_.reset();
            } else if (line.size() == delimiter_.size() + 2 && line.starts_with(delimiter_) && line.ends_with("--")) {
                state_ = State::Closed;
            }
            // Anything else is preamble or the line end after a part.
            return;
        case State::PartHeaders:
            if (line.empty()) {
                if (!part_range_) {
                    error_ = "a part of the range answer has no Content-Range";
                    return;
                }
                error_ = start_part(*part_range_);
                return;
            }
            if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                             equal_ignoring_case(trim(line.substr(0, colon)), "Content-Range"))
                part_range_ = std::string(line.substr(colon + 1));
            return;
        case State::Closed:
            return;  // the epilogue
        case State::Body:
        case State::Trailing:
            return;
        }
    }

    std::optional<std::string> start_part(std::string_view content_range)
    {
        auto range = parse_content_range(content_range);
        if (!range)
            return "unreadable Content-Range `" + std::string(content_range.substr(0, 80)) + "`";
        if (range->total != map_.package_length)
            return "the package on the server is " +
                   (range->total ? std::to_string(*range->total) : std::string("of unknown length")) +
                   " bytes long, the block map says " + std::to_string(map_.package_length);
        auto it = std::ranges::find_if(ranges_, [&](const ByteRange& r) {
            return r.offset == range->first && r.offset + r.length - 1 == range->last;
        });
        if (it == ranges_.end())
            return "the server sent bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                   ", which were not asked for";
        const auto index = static_cast<std::size_t>(it - ranges_.begin());
        if (done_[index])
            return "the server sent a range twice";
        done_[index] = true;
        part_ = &*it;
        next_chunk_ = it->first_chunk;
        cursor_ = it->offset;
        left_ = it->length;
        state_ = State::Body;
        return std::nullopt;
    }

    void check_finished_chunks()
    {
        const std::size_t end = part_->first_chunk + part_->chunk_count;
        while (next_chunk_ < end) {
            const Chunk& chunk = map_.chunks[next_chunk_];
            if (chunk.offset + chunk.length > cursor_)
                return;
            if (chunk_hash(std::span(package_).subspan(chunk.offset, chunk.length)) != chunk.hash) {
                error_ = "chunk " + std::to_string(next_chunk_) + " at " + std::to_string(chunk.offset) +
                         " does not match its hash";
                return;
            }
            ++next_chunk_;
        }
    }

    const BlockMap& map_;
    std::span<const ByteRange> ranges_;
    std::vector<std::uint8_t>& package_;
    std::vector<bool> done_;
    State state_ = State::Framing;
    std::string delimiter_;  // empty for a single-part answer
    std::string line_;
    std::size_t framing_ = 0;
    std::optional<std::string> part_range_;
    const ByteRange* part_ = nullptr;
    std::size_t next_chunk_ = 0;
    std::uint64_t cursor_ = 0, left_ = 0;
    std::optional<std::string> error_;
};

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
        // Equal hashes of different lengths cannot be the same bytes.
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
            .on_head = [&](const base::http::ResponseHead& head) {
                refused = answer.begin(head);
                return !refused;
            },
            .on_chunk = [&](std::span<const char> chunk) {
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
    const bool package_manager = update.packaging == PackagingKind::Deb || update.packaging == PackagingKind::Rpm;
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
