// The random generator and its entropy source: the generator against a small
// model of its construction (SHA-1 from libcrypto), the top-up rules on a
// driven clock, the collector on a driven counter, seeding, refusal by the
// unseeded context, and draws shared between threads and across fork.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cipher/context_body.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace {

using Block = std::array<uint8_t, 20>;

struct Handle {
  void* value = nullptr;
  ~Handle() {
    while (value != nullptr) Vrisk_dispose(&value);
  }
};

// A counter with jitter: readings rise by a pseudo-random step of 1 to 40.
struct DrivenCounter {
  uint64_t value = 1000;
  uint32_t lcg = 12345;
  static uint64_t read(void* self) {
    auto* counter = static_cast<DrivenCounter*>(self);
    counter->lcg = counter->lcg * 1664525u + 1013904223u;
    counter->value += 1 + (counter->lcg >> 24) % 40;
    return counter->value;
  }
};

struct DrivenClock {
  uint32_t now = 1000000;
  static uint32_t read(void* self) { return static_cast<DrivenClock*>(self)->now; }
};

// Installs a driven counter and clock for one test and restores the real
// ones after it.
class DrivenSources : public ::testing::Test {
 protected:
  void SetUp() override {
    Vrisk_setCounterReader(DrivenCounter::read, &counter_);
    Vrisk_setClockReader(DrivenClock::read, &clock_);
  }
  void TearDown() override {
    Vrisk_setCounterReader(nullptr, nullptr);
    Vrisk_setClockReader(nullptr, nullptr);
  }
  DrivenCounter counter_;
  DrivenClock clock_;
};

// The construction, written from its description: W = XKEY + XSEED, x =
// SHA-1(W), XKEY = 1 + XKEY + x, all mod 2^160, big-endian.
struct ModelGenerator {
  Block xkey, xseed;
  std::vector<uint8_t> draw(size_t count) {
    std::vector<uint8_t> out;
    while (out.size() < count) {
      Block w;
      unsigned carry = 0;
      for (int i = 19; i >= 0; --i) {
        carry += unsigned{xkey[i]} + xseed[i];
        w[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
      }
      Block x;
      SHA1(w.data(), w.size(), x.data());
      carry = 1;
      for (int i = 19; i >= 0; --i) {
        carry += unsigned{xkey[i]} + x[i];
        xkey[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
      }
      out.insert(out.end(), x.begin(), x.end());
    }
    out.resize(count);
    return out;
  }
};

Block block_of(unsigned seed) {
  Block block;
  for (int i = 0; i < 20; ++i) block[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i == 0) * 0xf0);
  return block;
}

vrisk::GeneratorBody* generator_in(void* context) {
  return static_cast<vrisk::GeneratorBody*>(
      static_cast<vrisk::SoftwareContextBody*>(context)->generator);
}

// Puts a known XKEY and XSEED into a seeded generator with no top-ups.
void fix_state(vrisk::GeneratorBody* generator, const Block& xkey, const Block& xseed) {
  std::memcpy(generator->xkey, xkey.data(), 20);
  std::memcpy(generator->xseed, xseed.data(), 20);
  generator->seeded = 1;
  generator->position = 21;
  generator->total = 0;
}

std::vector<uint8_t> draw(void* object, int count) {
  std::vector<uint8_t> out(static_cast<size_t>(count));
  EXPECT_EQ(Vrisk_rng(object, out.data(), count, nullptr), count);
  return out;
}

TEST(Generator, MatchesTheModelWithFixedStateAndTopUpsOff) {
  Handle context;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  ASSERT_EQ(Vrisk_rngPolicy(context.value, 0, -1), 0);
  auto* generator = generator_in(context.value);
  EXPECT_EQ(generator->seeded, 1u);
  const Block xkey = block_of(1), xseed = block_of(2);
  fix_state(generator, xkey, xseed);
  const int entropy_before = static_cast<vrisk::SoftwareContextBody*>(context.value)->entropy.count;

  ModelGenerator model{xkey, xseed};
  // Draws of uneven sizes cross block boundaries anywhere.
  std::vector<uint8_t> got;
  for (int size : {1, 19, 20, 0, 7, 53, 100}) {
    const std::vector<uint8_t> piece = draw(context.value, size);
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, model.draw(got.size()));
  EXPECT_EQ(static_cast<vrisk::SoftwareContextBody*>(context.value)->entropy.count, entropy_before)
      << "no entropy is taken with top-ups off";
  EXPECT_EQ(std::memcmp(generator->xseed, xseed.data(), 20), 0);

  // A second generator with the same state gives the same stream, through
  // Vrisk_rngByte as well.
  Handle second;
  ASSERT_EQ(Vrisk_rngNew(&second.value, context.value, 0, 0), 0);
  fix_state(static_cast<vrisk::GeneratorBody*>(second.value), xkey, xseed);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(Vrisk_rngByte(second.value), got[i]) << i;

  EXPECT_EQ(Vrisk_rng(context.value, got.data(), -3, nullptr), -3);
}

// Top-ups at the multiples g of the interval d with total < g < total + 20:
// one entropy byte into XSEED byte (g / d) mod 20, when entropy is buffered
// or the reseed time has come.
TEST_F(DrivenSources, TopUpsFollowTheOutputCountAndTheClock) {
  Handle context;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  auto* body = static_cast<vrisk::SoftwareContextBody*>(context.value);
  for (int interval : {30, 128, 7}) {
    SCOPED_TRACE(interval);
    ASSERT_EQ(Vrisk_rngPolicy(context.value, interval, 30), 0);
    auto* generator = generator_in(context.value);
    const Block xseed = block_of(3);
    fix_state(generator, block_of(4), xseed);
    generator->nextReseedTime = clock_.now + 1000;

    // Buffered entropy: every due multiple takes a pool byte, 7 first.
    body->entropy.count = 8;
    std::memset(body->entropy.pool, 0, 20);
    for (int i = 0; i < 8; ++i) body->entropy.pool[i] = static_cast<uint8_t>(0x11 * (i + 1));
    Block expected = xseed;
    int taken = 0;
    for (uint32_t total = 0; total < 200; total += 20) {
      for (uint32_t g = total + 1; g < total + 20; ++g) {
        if (g % interval == 0 && taken < 8) {
          expected[(g / interval) % 20] ^= body->entropy.pool[7 - taken];
          ++taken;
        }
      }
    }
    draw(context.value, 200);
    EXPECT_EQ(Block(std::to_array(generator->xseed)), expected);
    EXPECT_EQ(body->entropy.count, 8 - taken);
    EXPECT_EQ(generator->total, 200u);
    if (taken > 0) {
      EXPECT_EQ(generator->nextReseedTime, clock_.now + 30);
    }
  }

  // Nothing buffered and the reseed time not reached: no top-up.
  ASSERT_EQ(Vrisk_rngPolicy(context.value, 30, 30), 0);
  auto* generator = generator_in(context.value);
  const Block xseed = block_of(5);
  fix_state(generator, block_of(6), xseed);
  body->entropy.count = 0;
  generator->nextReseedTime = clock_.now + 30;
  draw(context.value, 200);
  EXPECT_EQ(Block(std::to_array(generator->xseed)), xseed);
  EXPECT_EQ(body->entropy.count, 0);

  // Once the clock reaches it, the next due multiple collects entropy and
  // moves the reseed time on by the period.
  clock_.now += 30;
  draw(context.value, 40);  // totals 200 and 220: the multiple 210 is due
  EXPECT_EQ(generator->nextReseedTime, clock_.now + 30);
  EXPECT_EQ(body->entropy.count, 7) << "one collection of 8, one byte taken";
  int changed = 0;
  for (int i = 0; i < 20; ++i) changed += generator->xseed[i] != xseed[i];
  EXPECT_LE(changed, 1);
  EXPECT_EQ(changed == 1, generator->xseed[(210 / 30) % 20] != xseed[(210 / 30) % 20]);
}

TEST_F(DrivenSources, SeedingMixesCallerBytesOrEntropyIntoXseed) {
  Handle context, generator;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  std::vector<uint8_t> bytes(41);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(3 * i + 1);

  ASSERT_EQ(Vrisk_rngNew(&generator.value, context.value, 0, 0), 0);
  auto* body = static_cast<vrisk::GeneratorBody*>(generator.value);
  ASSERT_EQ(Vrisk_rngSeed(generator.value, bytes.data(), 40), 0);
  Block expected{};
  for (int j = 0; j < 40; ++j) expected[j % 20] ^= bytes[j];
  EXPECT_EQ(Block(std::to_array(body->xseed)), expected);
  EXPECT_EQ(body->seeded, 1u);

  ASSERT_EQ(Vrisk_rngNew(&generator.value, context.value, 0, 0), 0);
  ASSERT_EQ(Vrisk_rngSeed(generator.value, bytes.data(), 41), 0);
  SHA1(bytes.data(), 41, expected.data());
  EXPECT_EQ(Block(std::to_array(body->xseed)), expected);

  EXPECT_EQ(Vrisk_rngSeed(generator.value, bytes.data(), -1), Vrisk_ERR_BAD_LENGTH);
  Handle sha;
  ASSERT_EQ(Vrisk_shaInit(&sha.value, context.value), 20);
  EXPECT_EQ(Vrisk_rngSeed(sha.value, bytes.data(), 1), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_rngPolicy(sha.value, 1, 1), Vrisk_ERR_WRONG_TYPE);

  // The first draw of a fresh generator seeds it with 20 entropy bytes (three
  // collections of 8) and then makes a block.
  auto* entropy = &static_cast<vrisk::SoftwareContextBody*>(context.value)->entropy;
  entropy->count = 0;
  ASSERT_EQ(Vrisk_rngNew(&generator.value, context.value, 0, 0), 0);
  EXPECT_EQ(body->position, 21u);
  draw(generator.value, 1);
  EXPECT_EQ(body->seeded, 1u);
  EXPECT_EQ(entropy->count, 4);
  EXPECT_EQ(body->position, 1u);
  EXPECT_EQ(body->nextReseedTime, clock_.now);

  ASSERT_EQ(Vrisk_rngPolicy(generator.value, -1, 60), 0);
  EXPECT_EQ(body->reseedInterval, 0);
  EXPECT_EQ(body->reseedPeriod, 60);
}

// Seeding from the same counter readings, or from the same caller bytes,
// gives the same XSEED; the operating system's bytes in XKEY still make the
// streams differ.
TEST_F(DrivenSources, EverySeedingAlsoMixesSystemEntropy) {
  Handle context, first, second;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  auto* entropy = &static_cast<vrisk::SoftwareContextBody*>(context.value)->entropy;
  const Vrisk_entropyState entropy_before = *entropy;
  const DrivenCounter counter_before = counter_;
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const unsigned char* seed : {static_cast<const unsigned char*>(nullptr), bytes}) {
    std::vector<uint8_t> streams[2];
    Block xseeds[2];
    void** handles[2] = {&first.value, &second.value};
    for (int i = 0; i < 2; ++i) {
      *entropy = entropy_before;
      counter_ = counter_before;
      ASSERT_EQ(Vrisk_rngNew(handles[i], context.value, 0, 0), 0);
      ASSERT_EQ(Vrisk_rngSeed(*handles[i], seed, seed ? 8 : 20), 0);
      auto* body = static_cast<vrisk::GeneratorBody*>(*handles[i]);
      xseeds[i] = std::to_array(body->xseed);
      streams[i] = draw(*handles[i], 40);
    }
    EXPECT_EQ(xseeds[0], xseeds[1]);
    EXPECT_NE(streams[0], streams[1]);
  }
}

// The collector, written from its description, over the same counter.
struct ModelCollector {
  DrivenCounter counter;
  uint32_t target = 0;
  std::array<uint8_t, 20> pool{};

  static uint32_t log2_milli(uint32_t n) { return Vrisk_log2Milli(n); }

  void collect() {
    uint64_t t = target ? target : 64;
    uint32_t histogram[32] = {};
    uint8_t ring[256] = {};
    int index = 255;
    uint32_t p = 0, w = 0;
    uint64_t i = 0;
    const uint32_t a = static_cast<uint32_t>(DrivenCounter::read(&counter));
    const uint32_t delta = static_cast<uint32_t>(DrivenCounter::read(&counter)) - a;
    for (;;) {
      while (i < t) {
        uint32_t h = 0;
        for (uint32_t k = 0; k < delta; ++k)
          h = static_cast<uint32_t>(DrivenCounter::read(&counter));
        ring[index--] = static_cast<uint8_t>(h);
        if (p - h != 1 && h - p != 1) p = h;
        histogram[p % 32] += w;
        w = index < 0 ? 0 : 1;
        if (index < 0) index = 255;
        ++i;
      }
      const int64_t l = log2_milli(static_cast<uint32_t>(i));
      int64_t entropy = 0;
      for (uint32_t k : histogram) entropy += k * (l - log2_milli(k));
      if (entropy != 0) {
        t = 96000 * i / static_cast<uint64_t>(entropy);
        if (t <= i) break;
      }
      t = static_cast<int64_t>(i) < entropy ? t + 3 : i + 32;
      w = 0;
    }
    uint8_t digest[20];
    SHA1(ring, sizeof(ring), digest);
    for (int k = 0; k < 20; ++k) pool[k] ^= digest[k];
    target = static_cast<uint32_t>(t);
  }
};

TEST(EntropySource, LogTableAndEstimate) {
  EXPECT_EQ(logtab[0], 0);
  EXPECT_EQ(logtab[32], 585);
  EXPECT_EQ(logtab[63], 989);
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},      {1, 0},      {2, 1000},   {3, 1585},
                                                 {64, 6000},  {96, 6585},  {127, 6989}, {128, 7000},
                                                 {255, 7989}, {1000, 9966}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(Vrisk_log2Milli(n), expected) << n;
}

TEST_F(DrivenSources, CollectorMatchesItsModelAndHandsOutBytesSevenToZero) {
  ModelCollector model;
  model.counter = counter_;
  Vrisk_entropyState state{};
  for (int collection = 0; collection < 3; ++collection) {
    model.collect();
    for (int k = 7; k >= 0; --k) {
      EXPECT_EQ(Vrisk_trng(&state), model.pool[static_cast<size_t>(k)])
          << "collection " << collection << " byte " << k;
    }
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(state.target, model.target);
  }
  EXPECT_GT(state.target, 0u);
}

TEST(Generator, UnseededContextRefusesEveryDraw) {
  Handle context;
  ASSERT_EQ(Vrisk_getUnseededSwContext(&context.value), 0);
  unsigned char out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(Vrisk_rng(context.value, out, 8, nullptr), Vrisk_ERR_NO_RANDOMNESS);
  ASSERT_EQ(Vrisk_rngSeed(context.value, out, 8), 0);
  EXPECT_EQ(Vrisk_rng(context.value, out, 8, nullptr), Vrisk_ERR_NO_RANDOMNESS);
  EXPECT_EQ(Vrisk_rngByte(context.value), Vrisk_ERR_NO_RANDOMNESS);
  EXPECT_EQ(out[0], 9);
}

// With a lock around each draw, threads sharing one generator each get whole
// blocks of the one stream, none twice.
TEST(Generator, ThreadsSharingAGeneratorNeverGetTheSameBytes) {
  Handle context;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  ASSERT_EQ(Vrisk_rngPolicy(context.value, 0, -1), 0);
  const Block xkey = block_of(7), xseed = block_of(8);
  fix_state(generator_in(context.value), xkey, xseed);

  constexpr int kThreads = 4, kDraws = 500;
  std::vector<std::vector<Block>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) {
        Block block;
        Vrisk_rng(context.value, block.data(), 20, nullptr);
        drawn[static_cast<size_t>(t)].push_back(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ModelGenerator model{xkey, xseed};
  const std::vector<uint8_t> stream = model.draw(20 * kThreads * kDraws);
  std::multiset<Block> expected, got;
  for (size_t i = 0; i < stream.size(); i += 20) {
    Block block;
    std::copy_n(stream.begin() + static_cast<long>(i), 20, block.begin());
    expected.insert(block);
  }
  for (const auto& blocks : drawn) got.insert(blocks.begin(), blocks.end());
  EXPECT_EQ(got, expected);
}

// The ways a process gets a child: fork runs the library's fork handlers;
// _Fork and a raw clone system call do not, so only the generator's own
// check of the process can tell the child apart.
pid_t raw_clone() {
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

class ChildProcess : public ::testing::TestWithParam<std::pair<const char*, pid_t (*)()>> {};

INSTANTIATE_TEST_SUITE_P(MadeBy, ChildProcess,
                         ::testing::Values(std::make_pair("fork", &fork),
                                           std::make_pair("_Fork", &_Fork),
                                           std::make_pair("clone", &raw_clone)),
                         [](const auto& info) {
                           return std::string(info.param.first[0] == '_' ? "UnderscoreFork"
                                                                         : info.param.first);
                         });

TEST_P(ChildProcess, DrawsOtherBytesThanItsParent) {
  Handle context;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  ASSERT_EQ(Vrisk_rngPolicy(context.value, 0, -1), 0);
  fix_state(generator_in(context.value), block_of(9), block_of(10));
  draw(context.value, 5);  // a part-used block is inherited too

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = GetParam().second();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsigned char out[40];
    const int got = Vrisk_rng(context.value, out, 40, nullptr);
    const bool written = got == 40 && write(pipe_ends[1], out, 40) == 40;
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  unsigned char from_child[40];
  ssize_t got = 0;
  while (got < 40) {
    const ssize_t n = read(pipe_ends[0], from_child + got, static_cast<size_t>(40 - got));
    if (n <= 0) break;
    got += n;
  }
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 40);
  const std::vector<uint8_t> from_parent = draw(context.value, 40);
  int equal = 0;
  for (int i = 0; i < 40; ++i) equal += from_parent[static_cast<size_t>(i)] == from_child[i];
  EXPECT_LT(equal, 8) << "parent and child must not share their stream";
}

}  // namespace
