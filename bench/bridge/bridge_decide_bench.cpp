// What the shell itself spends on one request of a page: decoding the request
// text, classifying the page, the admission query under the tables' lock and
// encoding the reply. Median of 21 runs of 100,000 requests each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "config/acl.h"
#include "platform_core/bridge_rules.h"

int main()
{
    const config::Acl acl = config::make_acl();
    std::mutex lock;
    const std::string body = R"({"cmd":"plugin:app|version","args":null})";
    constexpr int requests = 100000;
    std::vector<double> runs;
    std::size_t sink = 0;
    for (int run = 0; run < 21; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < requests; ++i) {
            auto request = platform::bridge::decode_request(body);
            auto decision = platform::bridge::decide(acl, *request, "main", "main", "tallyvox://localhost/", &lock);
            sink += platform::bridge::encode_reply(nlohmann::json("0.2.5")).size() + decision.command.size();
        }
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        runs.push_back(spent.count() / requests);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("decode + decide + encode: median %.2f us per request (best %.2f, worst %.2f) [%zu]\n", runs[10],
                runs[0], runs[20], sink % 10);
}
