// Times config::make_context(), the work of the context-creation thread at start-up,
// and one asset lookup (a Brotli decode of the placeholder page).
//
//   context_bench [runs]     (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/context.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Summary {
    double median_us, p90_us, min_us, max_us;
};

Summary summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 9 / 10], us.front(), us.back()};
}

template <typename F>
Summary time_runs(int runs, F&& f)
{
    std::vector<double> us;
    us.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarise(std::move(us));
}

void print(const char* what, const Summary& s)
{
    std::printf("%-32s median %8.1f us   p90 %8.1f us   min %8.1f us   max %8.1f us\n", what, s.median_us, s.p90_us,
                s.min_us, s.max_us);
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (runs < 1)
        runs = 1;

    // The first construction pays for page faults of the constant data, as the real
    // start does once; it is reported on its own.
    auto start = Clock::now();
    auto first = config::make_context();
    double first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::printf("make_context() first call        %8.1f us (%zu permission keys)\n", first_us,
                first.acl.allowed_commands.size());

    std::size_t sink = 0;
    print("make_context()", time_runs(runs, [&] {
              auto ctx = config::make_context();
              sink += ctx.acl.allowed_commands.size();
          }));
    print("assets.lookup(\"/\")", time_runs(runs, [&] {
              auto page = first.assets.lookup("/");
              sink += page ? page->bytes.size() : 0;
          }));
    std::printf("(%d runs; target: make_context() well under 2000 us)\n", runs);
    return sink == 0;
}
