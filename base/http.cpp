#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/ascii.h"
#include "base/environment.h"

namespace base::http {
namespace {

constexpr std::string_view default_cert_file = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view default_cert_dir = "/etc/ssl/certs";

// Larger than curl's 16 KiB default: a package download of hundreds of MiB
// otherwise spends a noticeable share of its time in callbacks.
constexpr long receive_buffer_size = 256 * 1024;

// curl's global set-up has to precede the first handle. call_once makes simultaneous first calls
// to get() wait until it has finished.
void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lower-case spelling wins when both are set, as in most tools.
std::optional<std::string> environment_either_case(const char* lower, const char* upper)
{
    if (auto value = env_value(lower))
        return value;
    return env_value(upper);
}

// These deleters let the many early returns below release curl's objects through curl's own
// functions.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

// The URL as shown in messages: without user name and password.
std::string display_url(const std::string& url)
{
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return url;
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    return url_part(parsed.get(), CURLUPART_URL).value_or(url);
}

// Empty when `url` is not an absolute URL.
std::string lower_scheme(const std::string& url)
{
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    return ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
}

std::string origin_of(const std::string& url)
{
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    return url_part(parsed.get(), CURLUPART_SCHEME).value_or("") + "://" +
           url_part(parsed.get(), CURLUPART_HOST).value_or("") + ":" +
           url_part(parsed.get(), CURLUPART_PORT).value_or("");
}

// Resolves a Location value against the URL that answered with it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location)
{
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
        CURLUE_OK)
        return std::nullopt;
    return url_part(parsed.get(), CURLUPART_URL);
}

// The other 3xx codes, such as 300 and 304, go to the caller as final answers.
bool is_redirect_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another origin.
bool is_credential_header(std::string_view name)
{
    return equal_ignoring_case(name, "Authorization") || equal_ignoring_case(name, "Cookie") ||
           equal_ignoring_case(name, "Proxy-Authorization");
}

struct ProxyChoice {
    std::string proxy;     // "" disables every proxy
    std::string no_proxy;  // host list exempt from `proxy`
};

ProxyChoice choose_proxy(const Request& request, std::string_view scheme)
{
    switch (request.proxy) {
    case Proxy::None: return {"", "*"};
    case Proxy::Explicit: return {request.proxy_url, ""};
    case Proxy::FromEnvironment: break;
    }
    // Read here rather than by curl, which skips HTTP_PROXY; setting both
    // options also keeps curl from consulting the environment on its own.
    std::optional<std::string> proxy;
    if (scheme == "http")
        proxy = environment_either_case("http_proxy", "HTTP_PROXY");
    else if (scheme == "https")
        proxy = environment_either_case("https_proxy", "HTTPS_PROXY");
    if (!proxy)
        proxy = environment_either_case("all_proxy", "ALL_PROXY");
    return {proxy.value_or(""), environment_either_case("no_proxy", "NO_PROXY").value_or("")};
}

// State shared with curl's callbacks during one hop.
struct Transfer {
    const Handlers* handlers = nullptr;
    std::string url;
    ResponseHead head;
    bool in_head = true;
    bool head_delivered = false;
    bool stopped = false;  // a callback asked to stop
    // What a callback threw, when it threw; the transfer was then aborted.
    // A fixed buffer, since memory may be what ran out.
    std::array<char, 256> thrown{};
    bool threw = false;
    std::optional<std::string> redirect;  // the next hop, once this head is known to be one
};

void finish_head(Transfer& t)
{
    if (t.head.status >= 100 && t.head.status < 200) {
        // An interim answer; the real one follows on the same connection.
        t.head = {};
        return;
    }
    t.in_head = false;
    if (is_redirect_status(t.head.status)) {
        if (auto location = t.head.header("Location"); location && !location->empty())
            t.redirect = resolve_location(t.url, *location);
        if (t.redirect)
            return;
    }
    t.head_delivered = true;
    if (t.handlers->on_head && !t.handlers->on_head(t.head))
        t.stopped = true;
}

std::size_t read_header_line(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t.head = {};
        t.in_head = true;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            long status = 0;
            for (char c : code)
                status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
            t.head.status = status < 0 ? 0 : status;
        }
        return line.size();
    }
    if (!t.in_head)
        return line.size();  // trailers of a chunked body
    if (trim(line).empty()) {
        finish_head(t);
        // A redirect's body is never wanted: end this hop at once.
        return t.redirect || t.stopped ? 0 : line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
        auto& value = t.head.headers.back().second;
        value += ' ';
        value += trim(line);
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return line.size();
    t.head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return line.size();
}

std::size_t read_body_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (t.stopped || t.redirect)
        return 0;
    if (!t.head_delivered) {
        // Should not happen, as curl reports the blank line first; deliver
        // the head anyway so the order promise holds.
        finish_head(t);
        if (t.stopped || t.redirect)
            return 0;
    }
    if (length && t.handlers->on_chunk && !t.handlers->on_chunk({data, length})) {
        t.stopped = true;
        return 0;
    }
    return length;
}

// libcurl is C: an exception must not unwind through it. A callback that
// throws (std::bad_alloc while a body grows, or whatever a handler throws)
// aborts the transfer instead, and get() reports what was thrown.
template <std::size_t (*read)(char*, std::size_t, std::size_t, void*)>
std::size_t guarded(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& t = *static_cast<Transfer*>(user);
    // The text is copied inside each handler: what() points into the exception
    // object, which is gone once its handler ends.
    const auto record = [&t](const char* what) {
        // Copies at most 255 characters into a zero-filled buffer of 256, so a longer text is cut
        // but still terminated.
        std::strncpy(t.thrown.data(), what, t.thrown.size() - 1);
        t.threw = true;
    };
    try {
        return read(data, size, count, user);
    } catch (const std::bad_alloc&) {
        record("out of memory");
    } catch (const std::exception& e) {
        record(e.what());
    } catch (...) {
        record("unexpected failure while receiving the answer");
    }
    // Tells curl that the data was not taken. get() checks `threw` before the result code, so the
    // recorded text is reported instead of curl's write error.
    return 0;
}

std::string failure(const std::string& url, std::string_view what)
{
    return "request to " + display_url(url) + " failed: " + std::string(what);
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name))
            return value;
    return std::nullopt;
}

namespace {

std::optional<Error> check_request(const Request& request)
{
    for (const auto& [name, value] : request.headers) {
        auto bad = [](const std::string& s) { return s.find_first_of("\r\n\0", 0, 3) != std::string::npos; };
        if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string::npos)
            return Error{"invalid request header `" + name + "`"};
    }
    if (request.proxy == Proxy::Explicit) {
        UrlHandle parsed(curl_url());
        if (!parsed || request.proxy_url.empty() ||
            curl_url_set(parsed.get(), CURLUPART_URL, request.proxy_url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
            return Error{"invalid proxy URL `" + display_url(request.proxy_url) + "`"};
    }
    return std::nullopt;
}

using Result = std::expected<Outcome, Error>;

// One request through its redirect hops, on whatever easy handle it is given:
// get() performs the hops one after another, get_many() inside a multi handle.
class Job {
public:
    Job(const Request& request, const Handlers& handlers)
        : request_(request),
          handlers_(handlers),
          cert_file_(env_value("SSL_CERT_FILE").value_or(std::string(default_cert_file))),
          cert_dir_(env_value("SSL_CERT_DIR").value_or(std::string(default_cert_dir))),
          url_(request.url),
          first_origin_(origin_of(url_))
    {
        if (request.timeout)
            deadline_ = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*request.timeout);
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Sets `h` up for the next hop; a result when the request ends before it.
    std::optional<Result> start_hop(CURL* h)
    {
        std::string scheme = lower_scheme(url_);
        if (scheme.empty())
            return std::unexpected(Error{failure(url_, "not a valid URL")});
        if (scheme != "https" && scheme != "http")
            return std::unexpected(Error{failure(url_, "only http and https URLs can be fetched")});
        if (auto failed = build_header_list())
            return std::unexpected(std::move(*failed));
        proxy_ = choose_proxy(request_, scheme);
        transfer_ = Transfer{.handlers = &handlers_, .url = url_};
        error_buffer_[0] = '\0';
        set_options(h);
        if (deadline_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::unexpected(Error{failure(url_, "the request timed out")});
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        return std::nullopt;
    }

    // After a hop ended with `code`: the result, or none when another hop follows.
    std::optional<Result> end_hop(CURL* h, CURLcode code)
    {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        Transfer& transfer = transfer_;
        if (transfer.threw)
            return std::unexpected(Error{failure(url_, transfer.thrown.data())});
        if (transfer.stopped)
            return Outcome{.head = std::move(transfer.head), .completed = false};
        if (transfer.redirect) {
            std::string next = *transfer.redirect;
            std::string next_scheme = lower_scheme(next);
            if (next_scheme != "https" && !(next_scheme == "http" && request_.allow_insecure_redirects))
                return std::unexpected(
                    Error{failure(url_, "redirect to " + display_url(next) + " refused: its scheme is not allowed")});
            if (++redirects_ > request_.max_redirects)
                return std::unexpected(Error{failure(
                    request_.url, "too many redirects (more than " + std::to_string(request_.max_redirects) + ")")});
            url_ = std::move(next);
            return std::nullopt;
        }
        if (code != CURLE_OK) {
            std::string what = error_buffer_[0] ? error_buffer_.data() : curl_easy_strerror(code);
            while (!what.empty() && (what.back() == '\n' || what.back() == '\r'))
                what.pop_back();
            return std::unexpected(Error{failure(url_, what)});
        }
        if (!transfer.head_delivered) {
            try {
                finish_head(transfer);
            } catch (const std::bad_alloc&) {
                return std::unexpected(Error{failure(url_, "out of memory")});
            } catch (const std::exception& e) {
                return std::unexpected(Error{failure(url_, e.what())});
            }
            if (transfer.stopped)
                return Outcome{.head = std::move(transfer.head), .completed = false};
        }
        return Outcome{.head = std::move(transfer.head), .completed = true};
    }

private:
    // The request's headers for this hop, as curl takes them.
    std::optional<Error> build_header_list()
    {
        // Credentials are meant for the origin they were configured for.
        bool same_origin = origin_of(url_) == first_origin_;
        header_list_.reset();
        for (const auto& [name, value] : request_.headers) {
            if (!same_origin && is_credential_header(name))
                continue;
            // "Name;" is curl's spelling of a header sent with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
            if (!grown)
                return Error{"out of memory building request headers"};
            header_list_.release();
            header_list_.reset(grown);
        }
        return std::nullopt;
    }

    // Everything of the hop but its time limit, which depends on when it starts.
    void set_options(CURL* h)
    {
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_.data());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
        curl_easy_setopt(h, CURLOPT_USERAGENT, request_.user_agent.empty() ? nullptr : request_.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, cert_file_.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, cert_dir_.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, cert_file_.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, cert_dir_.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request_.accept_invalid_certs ? 0L : 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request_.accept_invalid_hostnames ? 0L : 2L);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy_.proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_size);
        curl_easy_setopt(
            h, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<std::chrono::milliseconds::rep>(request_.connect_timeout.count(), 1)));
        // A peer that answers, or keeps the answer coming, slower than this
        // for the whole window is given up on, whatever the overall limit.
        if (request_.low_speed.window.count() > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request_.low_speed.bytes_per_second));
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.low_speed.window.count()));
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, guarded<read_header_line>);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer_);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, guarded<read_body_data>);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer_);
    }

    const Request& request_;
    const Handlers& handlers_;
    std::string cert_file_, cert_dir_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    std::string url_;
    std::string first_origin_;
    int redirects_ = 0;
    std::unique_ptr<curl_slist, SlistDeleter> header_list_;
    ProxyChoice proxy_;
    Transfer transfer_;
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The requests of one get_many() call, at most `in_flight` at a time on one
// multi handle, each on an easy handle of a slot that the next one reuses.
class Batch {
public:
    Batch(CURLM* multi, std::span<const Request> requests, std::span<const Handlers> handlers, std::size_t in_flight)
        : multi_(multi),
          requests_(requests),
          handlers_(handlers),
          in_flight_(in_flight),
          results_(std::min(requests.size(), handlers.size()))
    {}

    // Runs every request to its end; false when the multi handle fails.
    bool run()
    {
        fill();
        while (running_ > 0) {
            int still = 0;
            if (curl_multi_perform(multi_, &still) != CURLM_OK)
                return false;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
                if (message->msg == CURLMSG_DONE)
                    finish(*message);
            fill();
            if (running_ > 0 && curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK)
                return false;
        }
        return true;
    }

    // The results in the order of the requests, `missing` for each that has none.
    std::vector<Result> results(const std::string& missing)
    {
        std::vector<Result> all;
        all.reserve(results_.size());
        for (auto& result : results_)
            all.push_back(result ? std::move(*result) : std::unexpected(Error{missing}));
        return all;
    }

private:
    struct Slot {
        std::unique_ptr<CURL, EasyDeleter> easy;
        std::unique_ptr<Job> job;
        std::size_t index = 0;
    };

    // Starts the slot's request (or its next hop); false when it ended before.
    bool start(Slot& slot)
    {
        if (auto ended = slot.job->start_hop(slot.easy.get())) {
            results_[slot.index] = std::move(*ended);
            return false;
        }
        // Waiting for a connection that can carry several streams saves a
        // handshake per request.
        curl_easy_setopt(slot.easy.get(), CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(slot.easy.get(), CURLOPT_PRIVATE, &slot);
        if (curl_multi_add_handle(multi_, slot.easy.get()) == CURLM_OK)
            return true;
        results_[slot.index] = std::unexpected(Error{failure(requests_[slot.index].url, "could not start")});
        return false;
    }

    // Starts requests until `in_flight_` run or none is left.
    void fill()
    {
        while (running_ < in_flight_ && next_ < results_.size()) {
            const std::size_t index = next_++;
            if (auto bad = check_request(requests_[index])) {
                results_[index] = std::unexpected(std::move(*bad));
                continue;
            }
            Slot* slot = nullptr;
            for (auto& free_slot : slots_)
                if (!free_slot->job)
                    slot = free_slot.get();
            if (!slot) {
                slots_.push_back(std::make_unique<Slot>());
                slot = slots_.back().get();
                slot->easy.reset(curl_easy_init());
            }
            if (!slot->easy) {
                results_[index] = std::unexpected(Error{"could not create an HTTP client"});
                continue;
            }
            curl_easy_reset(slot->easy.get());
            slot->index = index;
            slot->job = std::make_unique<Job>(requests_[index], handlers_[index]);
            if (start(*slot))
                ++running_;
            else
                slot->job.reset();
        }
    }

    // A hop that curl reports done: the request's result, or its next hop.
    void finish(const CURLMsg& message)
    {
        Slot* slot = nullptr;
        curl_easy_getinfo(message.easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
        const CURLcode code = message.data.result;
        curl_multi_remove_handle(multi_, slot->easy.get());
        if (auto ended = slot->job->end_hop(slot->easy.get(), code)) {
            results_[slot->index] = std::move(*ended);
            slot->job.reset();
            --running_;
        } else if (!start(*slot)) {
            slot->job.reset();
            --running_;
        }
    }

    CURLM* multi_;
    std::span<const Request> requests_;
    std::span<const Handlers> handlers_;
    std::size_t in_flight_;
    std::vector<std::optional<Result>> results_;
    // Each slot stays where it is: curl holds its address.
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t next_ = 0, running_ = 0;
};

}  // namespace

std::expected<Outcome, Error> get(const Request& request, const Handlers& handlers)
{
    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(Error{"could not create an HTTP client"});
    if (auto bad = check_request(request))
        return std::unexpected(std::move(*bad));
    Job job(request, handlers);
    for (;;) {
        if (auto ended = job.start_hop(easy.get()))
            return std::move(*ended);
        const CURLcode code = curl_easy_perform(easy.get());
        if (auto ended = job.end_hop(easy.get(), code))
            return std::move(*ended);
    }
}

std::vector<std::expected<Outcome, Error>> get_many(std::span<const Request> requests,
                                                    std::span<const Handlers> handlers, std::size_t in_flight)
{
    global_init_once();
    in_flight = std::max<std::size_t>(in_flight, 1);
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    Batch batch(multi.get(), requests, handlers, in_flight);
    if (!multi)
        return batch.results("could not create an HTTP client");
    // HTTP/2 carries them all on one connection where the server offers it;
    // over HTTP/1.1 each of at most `in_flight` connections is reused.
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(in_flight));
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(in_flight));
    if (!batch.run())
        return batch.results("the HTTP transfers failed");
    return batch.results("the request was not made");
}

std::expected<Response, Error> get_all(const Request& request)
{
    Response response;
    Handlers handlers{
        .on_head = nullptr,
        .on_chunk =
            [&](std::span<const char> chunk) {
                response.body.append(chunk.data(), chunk.size());
                return true;
            },
    };
    auto outcome = get(request, handlers);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    response.head = std::move(outcome->head);
    return response;
}

// Codes missing from the table, 306 for instance, keep their number and get the placeholder text.
std::string status_text(long status)
{
    std::string_view reason;
    switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
    }
    return std::to_string(status) + " " + std::string(reason);
}

}  // namespace base::http
