/*
 * Builds an update package from as few transferred bytes as it can, and falls back to the whole
 * download when that does not work out. assemble_from_blockmap() fetches the block map, looks for
 * its chunks in the installed file, then among the blocks that the map's file deltas rebuild, and
 * requests the rest as byte ranges before joining all of it in package order. The `missing` flags
 * steer this: the two local steps clear them, and the range planning reads what is left.
 * Assembling does not check the package signature; download_update() does so before it returns the
 * result.
 */
#include "update/range_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/errno_text.h"
#include "base/http.h"
#include "base/unique_fd.h"
#include "update/binding.h"
#include "update/client.h"
#include "update/file_delta.h"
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
    // The descriptor closes on return; the mapping stays valid without it until the destructor
    // unmaps it.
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
        // mmap() refuses a length of 0, so an empty file is returned unmapped, with an empty span.
        if (file.size_ == 0)
            return file;
        void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED)
            return Failure(base::errno_text("cannot map the installed AppImage", errno));
        file.data_ = static_cast<const std::uint8_t*>(data);
        return file;
    }
    // Leaves the other object without a mapping, so that munmap() runs only once for it.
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

// The key is a hash already, so its first bytes serve as the table's hash value. Equality still
// compares the keys themselves, so two keys that share these bytes stay apart.
struct HashKey {
    std::size_t operator()(const ChunkHash& hash) const
    {
        std::size_t value;
        std::memcpy(&value, hash.data(), sizeof value);
        return value;
    }
};

// Reads blockmap_url without a test, so the caller must have checked that the offer has one. The
// map is collected in memory up to max_blockmap_size and decoded only after a complete body with
// status 200.
std::expected<BlockMap, std::string> fetch_blockmap(const OfferedUpdate& update, AssembleReport& report)
{
    auto request = client_request(update.release.blockmap_url->href(),
                                  with_default_accept(update.request.headers, default_accept), client_settings(update));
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
                // Written as a subtraction so that it cannot overflow: body never grows past the
                // limit, so the difference does not wrap.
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
    // A handler that returns false stops the transfer, so the particular reasons are looked at
    // before the general one below.
    if (status != 200)
        return Failure("block map: the server answered " + base::http::status_text(status));
    if (too_long)
        return Failure("block map: longer than " + std::to_string(max_blockmap_size) + " bytes");
    if (!outcome->completed)
        return Failure("block map: the transfer stopped");
    return decode_blockmap(body);
}

}  // namespace

// Turns the missing chunks into ranges and groups these by ranges_per_request, in package order.
// Two runs are joined when at most merge_gap bytes lie between them, which fetches the chunks in
// the gap although they are at hand. With a gap of 100, missing chunks at 0 (50 bytes) and 120 (30
// bytes) become one range of 150 bytes, since 0 + 50 + 100 reaches 120. The map's chunks must be
// in order of their offsets.
std::vector<std::vector<ByteRange>> plan_range_requests(const BlockMap& map, const std::vector<bool>& missing,
                                                        std::size_t ranges_per_request, std::uint64_t merge_gap)
{
    std::vector<ByteRange> ranges;
    for (std::size_t i = 0; i < map.chunks.size() && i < missing.size(); ++i) {
        if (!missing[i])
            continue;
        const Chunk& chunk = map.chunks[i];
        if (!ranges.empty() && ranges.back().offset + ranges.back().length + merge_gap >= chunk.offset) {
            ByteRange& last = ranges.back();
            last.length = chunk.offset + chunk.length - last.offset;
            // Counts the present chunks in the gap too, so that the answer's hash check and the
            // final joining both cover the whole range.
            last.chunk_count = i + 1 - last.first_chunk;
        } else {
            ranges.push_back({.offset = chunk.offset, .length = chunk.length, .first_chunk = i, .chunk_count = 1});
        }
    }
    std::vector<std::vector<ByteRange>> requests;
    // A value of 0 would keep the loop below from advancing.
    ranges_per_request = std::max<std::size_t>(ranges_per_request, 1);
    for (std::size_t i = 0; i < ranges.size(); i += ranges_per_request) {
        auto last = std::min(ranges.size(), i + ranges_per_request);
        requests.emplace_back(ranges.begin() + static_cast<std::ptrdiff_t>(i),
                              ranges.begin() + static_cast<std::ptrdiff_t>(last));
    }
    return requests;
}

// Range ends are inclusive: 100 bytes at 0 and 50 bytes at 300 give `bytes=0-99,300-349`.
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

namespace {

// One range a request, runs close together merged, at most
// max_one_range_requests of them.
std::vector<std::vector<ByteRange>> plan_one_range_requests(const BlockMap& map, const std::vector<bool>& missing)
{
    std::uint64_t gap = one_range_merge_gap;
    auto requests = plan_range_requests(map, missing, 1, gap);
    // Each round widens the gap fourfold, trading bytes that are already at hand for fewer
    // requests, until the count fits; a wide enough gap leaves a single range.
    while (requests.size() > max_one_range_requests) {
        gap *= 4;
        requests = plan_range_requests(map, missing, 1, gap);
    }
    return requests;
}

// The range requests of one plan, with the bytes of every range as it arrives.
struct Fetch {
    // Both members are indexed alike, and `received` must have one entry for each request before
    // send_ranges() fills it.
    std::vector<std::vector<ByteRange>> requests;
    std::vector<std::vector<std::vector<std::uint8_t>>> received;  // per request, per range
};

// OneRangeARequest is not a failure: it tells the caller to plan again with one range in each
// request.
enum class Sent { Done, OneRangeARequest };

// Sends requests [first, last) of `fetch`, several at a time.
std::expected<Sent, std::string> send_ranges(const OfferedUpdate& update, const BlockMap& map, Fetch& fetch,
                                             std::size_t first, std::size_t last, AssembleReport& report)
{
    const ClientSettings client = client_settings(update);
    std::vector<base::http::Request> requests;
    // The handlers below keep references to these answers and to the entries of `refused`. The
    // answers therefore live on the heap, and `refused` has its full size from the start, so that
    // neither moves while the vectors grow.
    std::vector<std::unique_ptr<RangeAnswer>> answers;
    std::vector<std::optional<std::string>> refused(last - first);
    for (std::size_t i = first; i < last; ++i) {
        Headers headers = with_default_accept(update.request.headers, default_accept);
        headers.emplace_back("Range", range_header_value(fetch.requests[i]));
        auto request = client_request(update.release.download_url.href(), std::move(headers), client);
        if (!request)
            return Failure(std::move(request.error().message));
        requests.push_back(std::move(*request));
        // The buffers must exist before the answer is made, because RangeAnswer keeps a span over
        // this list; the list is not resized while the answer is in use.
        fetch.received[i].assign(fetch.requests[i].size(), {});
        answers.push_back(std::make_unique<RangeAnswer>(map, fetch.requests[i], fetch.received[i]));
    }
    std::vector<base::http::Handlers> handlers;
    for (std::size_t k = 0; k < answers.size(); ++k) {
        RangeAnswer& answer = *answers[k];
        std::optional<std::string>& refusal = refused[k];
        handlers.push_back({
            .on_head =
                [&answer, &refusal](const base::http::ResponseHead& head) {
                    // Refused at the head: nothing of a body not asked for is read.
                    refusal = answer.begin(head);
                    return !refusal;
                },
            .on_chunk =
                [&answer, &report](std::span<const char> chunk) {
                    // Counted before the check, so bytes that feed() rejects are in the report as
                    // well.
                    report.bytes_fetched += chunk.size();
                    return answer.feed(chunk);
                },
        });
    }
    report.requests += requests.size();
    auto outcomes = base::http::get_many(requests, handlers, max_range_requests_in_flight);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (!outcomes[k])
            return Failure(std::move(outcomes[k].error().message));
        // Asked before finish(), which would call a refused answer incomplete and so hide both the
        // real reason and the hint to send one range a request.
        if (refused[k]) {
            if (answers[k]->one_range_a_request())
                return Sent::OneRangeARequest;
            return Failure(std::move(*refused[k]));
        }
        // finish() also returns an error that feed() met, so the exact reason comes before the
        // general one below.
        if (auto failed = answers[k]->finish())
            return Failure(std::move(*failed));
        if (!outcomes[k]->completed)
            return Failure("the range transfer stopped");
    }
    return Sent::Done;
}

// Rebuilt blocks that lie next to each other in the package, as one run.
struct RebuiltRun {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Marks as present the missing chunks that lie wholly inside bytes the map's
// file deltas rebuild and match the map's hash, with `source` pointing into
// the runs returned.
std::vector<RebuiltRun> rebuild_missing_chunks(const BlockMap& map, std::span<const std::uint8_t> installed,
                                               std::vector<bool>& missing,
                                               std::vector<std::span<const std::uint8_t>>& source,
                                               AssembleReport& report)
{
    // A recipe that cannot be decoded does not fail the update: nothing is marked as present, and
    // the chunks are fetched instead.
    auto recipe =
        decode_file_delta(map.file_delta, {.installed_size = installed.size(), .package_length = map.package_length});
    if (!recipe)
        return {};
    std::vector<RebuiltRun> runs;
    for (RebuiltBlock& block : rebuild_blocks(*recipe, installed)) {
        // Joining neighbours lets a chunk cross block borders: blocks of 4096 bytes at 4096 and
        // 8192 make one run that ends at 12288, and a chunk of 4000 bytes at 6000 lies wholly
        // inside it.
        if (!runs.empty() && runs.back().offset + runs.back().bytes.size() == block.position) {
            runs.back().bytes.insert(runs.back().bytes.end(), block.bytes.begin(), block.bytes.end());
        } else if (runs.empty() || runs.back().offset + runs.back().bytes.size() < block.position) {
            runs.push_back({.offset = block.position, .bytes = std::move(block.bytes)});
        }
        // A block overlapping the one before it is no block of a real image.
    }
    if (runs.empty())
        return {};
    // The runs are complete from here on, so the spans taken below stay valid. Returning the
    // vector leaves the byte buffers where they are.
    std::size_t run = 0;
    for (std::size_t i = 0; i < map.chunks.size(); ++i) {
        const Chunk& chunk = map.chunks[i];
        // Chunks and runs both go up by offset, so one pass is enough; a run is left behind once
        // it ends at or before the current chunk.
        while (run < runs.size() && runs[run].offset + runs[run].bytes.size() <= chunk.offset)
            ++run;
        if (run == runs.size())
            break;
        if (!missing[i] || chunk.offset < runs[run].offset ||
            chunk.offset + chunk.length > runs[run].offset + runs[run].bytes.size())
            continue;
        const auto bytes =
            std::span<const std::uint8_t>(runs[run].bytes).subspan(chunk.offset - runs[run].offset, chunk.length);
        // A rebuilt chunk that does not match stays missing and is fetched like the others.
        if (truncated_hash(chunk_hash(bytes), map.hash_length) != chunk.hash)
            continue;
        missing[i] = false;
        source[i] = bytes;
        ++report.chunks_rebuilt;
    }
    return runs;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> assemble_from_blockmap(const OfferedUpdate& update,
                                                                             AssembleReport* report_out)
{
    AssembleReport report;
    // The destructor hands the report over on every return, so the caller gets the counts of a
    // failed attempt too.
    struct Publish {
        AssembleReport& report;
        AssembleReport* out;
        ~Publish()
        {
            if (out)
                *out = report;
        }
    } publish{report, report_out};
    if (!update.release.blockmap_url)
        return Failure("the offered entry has no block map");
    // The URLs are held to the whole download's rule.
    for (const base::Url* url : {&*update.release.blockmap_url, &update.release.download_url})
        if (!transfer_url_allowed(*url, client_settings(update)))
            return Failure("the URL must use https: " + url->href());
    auto map = fetch_blockmap(update, report);
    if (!map)
        return Failure(std::move(map.error()));
    auto installed = MappedFile::open(update.installation.path);
    if (!installed)
        return Failure(std::move(installed.error()));

    // What the installed file holds, by hash cut to the map's length; the
    // first of equal chunks will do.
    std::unordered_map<ChunkHash, Chunk, HashKey> have;
    const std::span<const std::uint8_t> old_bytes = installed->bytes();
    // The installed file is cut with the map's own parameters, since a chunk is found again only
    // where both files are cut alike.
    for (const Chunk& chunk : chunk_package(old_bytes, map->parameters))
        have.try_emplace(truncated_hash(chunk.hash, map->hash_length), chunk);

    const std::size_t count = map->chunks.size();
    std::vector<bool> missing(count, true);
    std::vector<std::uint64_t> local(count, 0);
    std::uint64_t reused_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Chunk& chunk = map->chunks[i];
        auto found = have.find(chunk.hash);
        // The length must agree as well as the hash, since the bytes are later taken with the
        // map's length. The last test keeps the reused total within the installed file's size,
        // even when the map names one chunk many times: with 1000 bytes installed and 900 reused,
        // a chunk of 200 is fetched instead. It also keeps the subtraction from wrapping.
        if (found == have.end() || found->second.length != chunk.length ||
            chunk.length > old_bytes.size() - reused_bytes)
            continue;
        local[i] = found->second.offset;
        missing[i] = false;
        reused_bytes += chunk.length;
        ++report.chunks_reused;
    }
    // The chunks that the map's file deltas rebuild out of the installed
    // package; whatever goes wrong there leaves them to be fetched.
    std::vector<std::span<const std::uint8_t>> source(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!missing[i])
            source[i] = old_bytes.subspan(local[i], map->chunks[i].length);
    // Declared at this level because `source` points into these buffers until the package is
    // joined.
    std::vector<RebuiltRun> runs;
    if (!map->file_delta.empty())
        runs = rebuild_missing_chunks(*map, old_bytes, missing, source, report);
    // A chunk is counted once, as rebuilding looks only at those still missing. Present chunks
    // that are fetched inside a merged range are not in this number.
    report.chunks_fetched = count - report.chunks_reused - report.chunks_rebuilt;

    // Ranges that fit in the requests in flight at once go one a request from
    // the start: that takes one round trip, as one request for all of them
    // would, and no host has to be tried first.
    Fetch fetch;
    // The plan is empty when nothing is missing; then no range request is sent and the package is
    // joined from `source` alone.
    fetch.requests = plan_one_range_requests(*map, missing);
    if (fetch.requests.size() > max_range_requests_in_flight)
        fetch.requests = plan_range_requests(*map, missing);
    else
        report.one_range_a_request = fetch.requests.size() > 1;
    fetch.received.resize(fetch.requests.size());
    // A first request for several ranges tells what kind of host this is; the
    // rest go together.
    std::size_t sent = 0;
    while (sent < fetch.requests.size()) {
        const bool probe = sent == 0 && fetch.requests[0].size() > 1;
        const std::size_t last = probe ? 1 : fetch.requests.size();
        auto outcome = send_ranges(update, *map, fetch, sent, last, report);
        if (!outcome)
            return Failure(std::move(outcome.error()));
        // What was received so far is dropped and the plan starts over. This happens at most once,
        // because RangeAnswer gives the hint only for a request with several ranges, and the new
        // plan has none of those.
        if (*outcome == Sent::OneRangeARequest) {
            report.one_range_a_request = true;
            fetch = {};
            fetch.requests = plan_one_range_requests(*map, missing);
            fetch.received.resize(fetch.requests.size());
            sent = 0;
            continue;
        }
        sent = last;
    }

    // Every chunk is in: only now is the package's full length allocated.
    std::vector<std::uint8_t> package;
    try {
        package.reserve(map->package_length);
        // This is the next chunk to write. With six chunks and one range over chunks 2 to 4,
        // chunks 0 and 1 come from `source`, the received bytes follow, the counter jumps to 5,
        // and the last loop writes chunk 5. It relies on the requests being in package order.
        std::size_t chunk = 0;
        for (std::size_t r = 0; r < fetch.requests.size(); ++r) {
            for (std::size_t k = 0; k < fetch.requests[r].size(); ++k) {
                const ByteRange& range = fetch.requests[r][k];
                for (; chunk < range.first_chunk; ++chunk)
                    package.insert(package.end(), source[chunk].begin(), source[chunk].end());
                auto& bytes = fetch.received[r][k];
                package.insert(package.end(), bytes.begin(), bytes.end());
                // The swap frees the buffer at once, where clear() would keep its memory, so the
                // received bytes and the package are not both held in full.
                std::vector<std::uint8_t>().swap(bytes);
                chunk = range.first_chunk + range.chunk_count;
            }
        }
        for (; chunk < count; ++chunk)
            package.insert(package.end(), source[chunk].begin(), source[chunk].end());
    } catch (const std::bad_alloc&) {
        return Failure("no memory for a package of " + std::to_string(map->package_length) + " bytes");
    }
    if (package.size() != map->package_length)
        return Failure("the assembled package is not the map's length");
    return package;
}

Result<std::vector<std::uint8_t>> download_update(const OfferedUpdate& update, DownloadChunkCallback on_chunk,
                                                  std::function<void()> on_download_finished,
                                                  const UpdateDownloadOptions& options)
{
    // Only reports the reason. The fallback itself is that control runs on to download_package()
    // at the end.
    auto fall_back = [&](std::string_view reason) {
        if (options.on_fallback)
            options.on_fallback(reason);
    };
    // A .deb or .rpm installation has no package file of its own to reuse.
    const bool package_manager = config::installs_as(update.installation.kind) != config::PackagingKind::AppImage;
    if (!package_manager && update.release.blockmap_url) {
        auto assembled = assemble_from_blockmap(update, options.report);
        if (!assembled) {
            fall_back(assembled.error());
        } else {
            // The assembled package counts as one chunk of its own length.
            if (on_chunk)
                on_chunk(assembled->size(), assembled->size());
            if (on_download_finished)
                on_download_finished();
            // The chunk hashes come from the map, so matching them shows only that the package
            // fits the map. The signature is checked over the whole assembled package before it is
            // returned.
            auto verified = verify_package_signature(*assembled, update.release.signature, update.settings.pubkey);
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
    // The callbacks are moved only here, at their last use; the block map path above calls them in
    // place because it may still end up at this line.
    return download_package(update, std::move(on_chunk), std::move(on_download_finished));
}

}  // namespace update
