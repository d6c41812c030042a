// Digest throughput of the cipher library side by side with libcrypto's EVP
// interface on the same buffers: MD5, SHA-1, SHA-256 and SHA-512 over 64 B,
// 1 KiB and 64 KiB messages, one whole message per iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "build_info.h"
#include "cipher/vrisk.h"

namespace {

// Fills the message from a linear congruential generator, so both libraries hash identical bytes.
// The byte comes from bits 16 to 23 because the low bits of such a generator repeat after short
// periods; the first state is 3429651764, which gives the byte 108.
std::vector<unsigned char> message(int64_t size) {
  std::vector<unsigned char> data(static_cast<size_t>(size));
  uint32_t x = 7;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 16);
  }
  return data;
}

void run_vrisk(benchmark::State& state, Vrisk_hashFunction hash) {
  const std::vector<unsigned char> data = message(state.range(0));
  // Room for the longest digest measured here, the 64 bytes of SHA-512.
  unsigned char out[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash(nullptr, data.data(), static_cast<int>(data.size()), out));
    // Makes the compiler treat memory as read and written here, so the work of an iteration cannot
    // be carried over or dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

struct EvpContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void run_openssl(benchmark::State& state, const EVP_MD* md) {
  const std::vector<unsigned char> data = message(state.range(0));
  std::unique_ptr<EVP_MD_CTX, EvpContextFree> context(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  for (auto _ : state) {
    // Initialising again resets the finished context, so one allocation before the loop serves
    // every iteration.
    EVP_DigestInit_ex(context.get(), md, nullptr);
    EVP_DigestUpdate(context.get(), data.data(), data.size());
    EVP_DigestFinal_ex(context.get(), out, &size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Defines and registers a pair of benchmarks with the same sizes, so that the rows line up. The
// EVP argument is given without parentheses because the macro itself calls it: Md5 yields
// BM_Md5_Vrisk and BM_Md5_OpenSsl, the latter passing EVP_md5().
#define DIGEST_BENCHMARKS(name, vrisk_function, evp_function)   \
  void BM_##name##_Vrisk(benchmark::State& state) {             \
    run_vrisk(state, vrisk_function);                           \
  }                                                             \
  void BM_##name##_OpenSsl(benchmark::State& state) {           \
    run_openssl(state, evp_function());                         \
  }                                                             \
  BENCHMARK(BM_##name##_Vrisk)->Arg(64)->Arg(1024)->Arg(65536); \
  BENCHMARK(BM_##name##_OpenSsl)->Arg(64)->Arg(1024)->Arg(65536);

DIGEST_BENCHMARKS(Md5, Vrisk_md5, EVP_md5)
DIGEST_BENCHMARKS(Sha1, Vrisk_sha, EVP_sha1)
DIGEST_BENCHMARKS(Sha256, Vrisk_sha256, EVP_sha256)
DIGEST_BENCHMARKS(Sha512, Vrisk_sha512, EVP_sha512)

}  // namespace

KELMO_BENCHMARK_MAIN()
