// The generator: FIPS 186-2 Appendix 3.1 with b = 160, G the full SHA-1
// digest of the 20-byte W, and XSEED kept and added again for every block.
// Entropy tops XSEED up by output count and by time; the operating system's
// generator is mixed into XKEY at every seeding and every top-up, and again
// in a child after fork.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "cipher/context_body.h"
#include "cipher/object_block.h"
#include "cipher/rng_internal.h"
#include "cipher/vrisk.h"

namespace vrisk {

namespace {

struct Generator {
  GeneratorBody* body;
  EntropyState* entropy;
};

// The generator behind an object: a software context's own, or a generator
// made in a software context; {null, null} for anything else.
Generator generator_of(void* object) {
  if (object == nullptr) return {};
  const ObjectHeader* header = header_of(object);
  if (header->type == Vrisk_T_SW_CONTEXT) {
    object = static_cast<SoftwareContextBody*>(object)->generator;
    if (object == nullptr) return {};
    header = header_of(object);
  }
  if (header->type != Vrisk_T_RNG || header->capacity < sizeof(GeneratorBody) ||
      header->context == nullptr || Vrisk_getType(header->context) != Vrisk_T_SW_CONTEXT) {
    return {};
  }
  auto* context = static_cast<SoftwareContextBody*>(header->context);
  return {static_cast<GeneratorBody*>(object), &context->entropy};
}

// XORs 20 bytes of the operating system's generator into a 160-bit value.
// A failing call (no such system call) leaves the value as the counter
// entropy made it.
void mix_system_entropy(uint8_t* value) {
  uint8_t bytes[20];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  for (size_t i = 0; i < filled; ++i) value[i] ^= bytes[i];
  secure_zero(bytes, sizeof(bytes));
}

bool is_marked_unseeded(const GeneratorBody* body) {
  return std::memcmp(body, kUnseededMarker, sizeof(kUnseededMarker)) == 0;
}

// The operating system's bytes go into XKEY, except in a generator carrying
// the unseeded marker, whose start XKEY shares with the marker.
void mix_into_key(GeneratorBody* body) {
  if (!is_marked_unseeded(body)) mix_system_entropy(body->xkey);
}

void seed_from_entropy(const Generator& generator, int length) {
  GeneratorBody* body = generator.body;
  body->seeded = 1;
  body->nextReseedTime = read_clock() + static_cast<uint32_t>(body->reseedPeriod);
  for (int j = length - 1; j >= 0; --j) body->xseed[j % 20] ^= trng_locked(generator.entropy);
  mix_into_key(body);
}

// A child after fork shares the parent's whole state: give it fresh secret
// state and drop the block and the entropy bytes it inherited, so parent and
// child never hand out the same bytes.
void separate_from_parent(const Generator& generator) {
  GeneratorBody* body = generator.body;
  const uint32_t epoch = fork_epoch();
  if (body->spare == epoch) return;
  mix_system_entropy(body->xkey);
  mix_system_entropy(body->xseed);
  body->position = 20;
  generator.entropy->count = 0;
  body->spare = epoch;
}

// Top-ups due while total output grows by one block.
void top_up(const Generator& generator) {
  GeneratorBody* body = generator.body;
  if (body->reseedInterval == 0) return;
  const uint64_t interval = static_cast<uint32_t>(body->reseedInterval);
  const uint32_t before = body->total;
  const uint64_t sum = uint64_t{before} + 20;
  body->total = static_cast<uint32_t>(sum);
  const uint64_t end = sum > 0xffffffffu ? 20 : sum;
  for (uint64_t g = before + interval - before % interval; g < end; g += interval) {
    const uint32_t now = read_clock();
    if (generator.entropy->count > 0 || now >= body->nextReseedTime) {
      body->xseed[(g / interval) % 20] ^= trng_locked(generator.entropy);
      body->nextReseedTime = now + static_cast<uint32_t>(body->reseedPeriod);
      mix_system_entropy(body->xkey);
    }
  }
}

void next_block(const Generator& generator) {
  top_up(generator);
  GeneratorBody* body = generator.body;
  uint8_t w[20];
  unsigned carry = 0;
  for (int i = 19; i >= 0; --i) {
    carry += unsigned{body->xkey[i]} + body->xseed[i];
    w[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  Vrisk_sha(nullptr, w, 20, body->x);
  carry = 1;
  for (int i = 19; i >= 0; --i) {
    carry += unsigned{body->xkey[i]} + body->x[i];
    body->xkey[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  body->position = 0;
  secure_zero(w, sizeof(w));
}

}  // namespace
}  // namespace vrisk

using vrisk::GeneratorBody;

int Vrisk_rngNew(void** handle, void* context, int reseedInterval, int reseedPeriod) {
  if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  auto* generator =
      static_cast<GeneratorBody*>(Vrisk_new(handle, context, Vrisk_T_RNG, sizeof(GeneratorBody)));
  if (generator == nullptr) return Vrisk_ERR_NO_MEMORY;
  std::memset(generator, 0, sizeof(*generator));
  {
    std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
    generator->spare = vrisk::fork_epoch();
  }
  generator->position = 21;  // the first draw makes a block
  generator->reseedInterval = reseedInterval < 0 ? 0 : reseedInterval;
  generator->reseedPeriod = reseedPeriod < 0 ? 0 : reseedPeriod;
  return 0;
}

int Vrisk_rngSeed(void* object, const unsigned char* bytes, int length) {
  const vrisk::Generator generator = vrisk::generator_of(object);
  if (generator.body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (length < 0) return Vrisk_ERR_BAD_LENGTH;
  std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
  GeneratorBody* body = generator.body;
  if (bytes == nullptr) {
    vrisk::seed_from_entropy(generator, length);
    return 0;
  }
  body->seeded = 1;
  unsigned char digest[20];
  if (length > 40) {
    Vrisk_sha(nullptr, bytes, length, digest);
    bytes = digest;
    length = 20;
  }
  for (int j = length - 1; j >= 0; --j) body->xseed[j % 20] ^= bytes[j];
  vrisk::mix_into_key(body);
  vrisk::secure_zero(digest, sizeof(digest));
  return 0;
}

int Vrisk_rng(void* object, unsigned char* out, int count, void*) {
  const vrisk::Generator generator = vrisk::generator_of(object);
  if (generator.body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
  GeneratorBody* body = generator.body;
  if (vrisk::is_marked_unseeded(body)) return Vrisk_ERR_NO_RANDOMNESS;
  if (count > 0 && out == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  vrisk::separate_from_parent(generator);
  if (body->seeded == 0) vrisk::seed_from_entropy(generator, 20);
  for (int i = 0; i < count; ++i) {
    if (body->position > 19) vrisk::next_block(generator);
    out[i] = body->x[body->position++];
  }
  return count;
}

int Vrisk_rngByte(void* object) {
  unsigned char byte = 0;
  const int result = Vrisk_rng(object, &byte, 1, nullptr);
  return result < 0 ? result : byte;
}

int Vrisk_rngPolicy(void* object, int reseedInterval, int reseedPeriod) {
  const vrisk::Generator generator = vrisk::generator_of(object);
  if (generator.body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
  if (reseedInterval >= 0) generator.body->reseedInterval = reseedInterval;
  if (reseedPeriod >= 0) generator.body->reseedPeriod = reseedPeriod;
  return 0;
}
