// Measures BLAKE2b-512 (the prehash of "ED" signatures) over one large buffer,
// and verify_package_signature end to end on the same buffer with a key pair
// made here, median of several runs; and the check of the signature's binding
// to the offered release that follows a verification, against that.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "update/binding.h"
#include "update/minisign.h"

namespace {

using Clock = std::chrono::steady_clock;
// An odd number, so the median is a run that was really measured: index 3 of 7 after sorting.
constexpr int runs = 7;

// Takes its own copy, since sorting would reorder the caller's values. The vector must not be
// empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Calls f runs times and returns the median in seconds. Whatever f changes through its captures
// carries over from one run to the next.
template <typename F>
double median_seconds(F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(times);
}

// The length is passed explicitly because keys, signatures and hashes may contain zero bytes,
// which would end a C string early.
std::string bytes_text(const unsigned char* p, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Fills a random buffer, times the bare hash, then signs the buffer with a fresh key pair and
// times the full verification. The two rates can be compared because both work on the same bytes.
// The binding check and base64 decoding follow, and the figures are printed last.
int main(int argc, char** argv)
{
    // The size is in MiB, 256 by default. Text that is not a number gives 0, which ends the
    // program below. sodium_init has to succeed before the random bytes and keys are made.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    if (sodium_init() < 0 || mib == 0)
        return 1;
    std::vector<std::uint8_t> package(mib << 20);
    randombytes_buf(package.data(), package.size());

    unsigned char hash[64];
    double blake =
        median_seconds([&] { crypto_generichash(hash, sizeof hash, package.data(), package.size(), nullptr, 0); });

    // A minisign key pair and a prehashed signature, built the way the file format lays them out.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const unsigned char key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char sig[64], global[64];
    crypto_generichash(hash, sizeof hash, package.data(), package.size(), nullptr, 0);
    // The signature covers the 64-byte hash and not the package itself, which is what "ED" in the
    // signature text declares.
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string comment = "Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage";
    // The second signature covers the first signature's 64 bytes followed by the trusted comment,
    // so neither can be exchanged on its own. The comment here must be the same text as in
    // sig_text.
    std::string global_message = bytes_text(sig, 64) + comment;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    std::string pub_text = "untrusted comment: bench key\n" +
                           base::base64_encode("Ed" + bytes_text(key_id, 8) + bytes_text(pk, 32)) + "\n";
    std::string sig_text = "untrusted comment: bench signature\n" +
                           base::base64_encode("ED" + bytes_text(key_id, 8) + bytes_text(sig, 64)) +
                           "\ntrusted comment: " + comment + "\n" + base::base64_encode(bytes_text(global, 64)) + "\n";
    // Both texts are encoded once more as a whole, so their base64 lines end up inside another
    // base64 layer.
    const std::string pub_b64 = base::base64_encode(pub_text), sig_b64 = base::base64_encode(sig_text);

    // Once ok is false, the && skips the call in later runs and their times mean nothing. That is
    // why ok is tested before the figures are used.
    bool ok = true;
    double verify =
        median_seconds([&] { ok = ok && update::verify_package_signature(package, sig_b64, pub_b64).has_value(); });
    if (!ok) {
        std::fprintf(stderr, "verification failed\n");
        return 1;
    }

    // The version is the one named in the signed comment above, whose file name is also an
    // AppImage's. A mismatch would have the binding check time a refusal.
    update::OfferedUpdate offered;
    offered.release.version = "0.3.0";
    offered.release.signature = sig_b64;
    offered.installation.kind = config::PackagingKind::AppImage;
    // One call is short next to a clock reading, so each run times a batch of 10,000 and the
    // median is divided by that number.
    constexpr int binding_calls = 10000;
    double binding = median_seconds([&] {
                         for (int i = 0; i < binding_calls; ++i)
                             ok = ok && update::check_signed_release(offered).has_value();
                     }) /
                     binding_calls;

    std::string encoded = base::base64_encode(std::span<const std::uint8_t>(package.data(), 64u << 20));
    double b64 = median_seconds([&] { ok = ok && base::base64_decode(encoded).has_value(); });

    std::printf("buffer: %zu MiB, median of %d runs\n", mib, runs);
    std::printf("BLAKE2b-512:                 %8.1f MiB/s (%.3f s)\n", mib / blake, blake);
    std::printf("verify_package_signature ED: %8.1f MiB/s (%.3f s)\n", mib / verify, verify);
    std::printf("base64 decode (64 MiB out):  %8.1f MiB/s of output\n", 64.0 / b64);
    std::printf("check_signed_release:        %8.2f us per call (%.2e of the verification)\n", binding * 1e6,
                binding / verify);
    return ok ? 0 : 1;
}
