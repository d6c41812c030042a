// Block-cipher throughput of the cipher library next to libcrypto's EVP
// interface, in CBC over the same buffers in one process. Both sides keep
// one chain running across iterations, as a long message would.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_info.h"
#include "cipher/vrisk.h"

namespace {

// Key length and the des flag together select the cipher: both runners test des first, and
// BM_OpenSsl takes a non-DES length other than 16 as AES-256.
struct Algorithm {
  int keyLength;  // 16 or 32: AES; 24: triple DES
  bool des;
};

constexpr Algorithm kAes128{16, false}, kAes256{32, false}, kDes3{24, true};

// Gives the same bytes on each call, so both libraries get equal keys, IVs and input. The sequence
// starts 7, 138, 13 (269 mod 256) and repeats after 256 bytes.
std::vector<unsigned char> filler(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

void BM_Vrisk(benchmark::State& state, Algorithm algorithm, bool decrypt) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto key = filler(static_cast<size_t>(algorithm.keyLength));
  auto in = filler(size), out = filler(size), iv = filler(16);
  void* handle = nullptr;
  // Zero means success. The AES call also names a block length of 16, because that library accepts
  // wider Rijndael blocks.
  int made = algorithm.des ? Vrisk_desKey(&handle, nullptr, 0, key.data(), algorithm.keyLength)
                           : Vrisk_aesKey(&handle, nullptr, 0, key.data(), algorithm.keyLength, 16);
  // SkipWithError does not leave the function. It makes the loop below run zero iterations, and
  // the code after the loop still executes.
  if (made != 0) state.SkipWithError("key");
  Vrisk_blockFunction cipher = algorithm.des ? Vrisk_des : Vrisk_aes;
  for (auto _ : state) {
    // The AES function writes the last ciphertext block back into iv, so each iteration continues
    // the chain of the one before although the input stays the same.
    cipher(handle, decrypt, iv.data(), in.data(), out.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  Vrisk_dispose(&handle);
}

void BM_OpenSsl(benchmark::State& state, Algorithm algorithm, bool decrypt) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto key = filler(static_cast<size_t>(algorithm.keyLength));
  // EVP_CipherUpdate may in general write up to a block more than it is given, hence the spare 32
  // bytes. Triple DES reads only the first 8 bytes of iv.
  auto in = filler(size), out = filler(size + 32), iv = filler(16);
  const EVP_CIPHER* type = algorithm.des               ? EVP_des_ede3_cbc()
                           : algorithm.keyLength == 16 ? EVP_aes_128_cbc()
                                                       : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  // EVP's last argument is 1 for encryption, the opposite sense of decrypt.
  if (!EVP_CipherInit_ex(context.get(), type, nullptr, key.data(), iv.data(), decrypt ? 0 : 1))
    state.SkipWithError("init");
  // With padding on, decryption would hold back the last block until a final call, which is not
  // made here. With it off, whole blocks come out at once.
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  for (auto _ : state) {
    int written = 0;
    // No iv is passed, since the context keeps the chaining value between updates.
    EVP_CipherUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

// Names follow BM_<operation>_<library>/<size>, the form the ratio scripts read.
int main(int argc, char** argv) {
  struct Operation {
    const char* name;
    Algorithm algorithm;
    bool decrypt;
  } operations[] = {{"Aes128CbcEncrypt", kAes128, false}, {"Aes128CbcDecrypt", kAes128, true},
                    {"Aes256CbcEncrypt", kAes256, false}, {"Aes256CbcDecrypt", kAes256, true},
                    {"Des3CbcEncrypt", kDes3, false},     {"Des3CbcDecrypt", kDes3, true}};
  using Runner = void (*)(benchmark::State&, Algorithm, bool);
  const std::pair<const char*, Runner> libraries[] = {{"Vrisk", BM_Vrisk}, {"OpenSsl", BM_OpenSsl}};
  for (const Operation& op : operations) {
    // The library loop is the inner one, so the two results for an operation stand next to each
    // other in the report, such as BM_Aes128CbcEncrypt_Vrisk/1024 and its OpenSsl partner.
    for (auto [library, function] : libraries) {
      std::string name = std::string("BM_") + op.name + "_" + library;
      // Sizes must be multiples of 16: Vrisk_aes refuses partial blocks. 16 bytes is one AES block
      // or two DES blocks, so call overhead weighs most there.
      benchmark::RegisterBenchmark(name.c_str(), function, op.algorithm, op.decrypt)
          ->Arg(16)
          ->Arg(1024)
          ->Arg(65536);
    }
  }
  // Initialize removes the flags it knows from argv, so the next check sees just the leftovers.
  // The context has to be added before the run, which prints it in the header.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  add_build_context();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
