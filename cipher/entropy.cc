// The entropy source: the jitter of the processor's time-stamp counter,
// sampled until a histogram estimate reaches 96 bits, condensed by SHA-1
// into a 20-byte pool that hands out 8 bytes per collection.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "cipher/object_block.h"
#include "cipher/rng_internal.h"

const uint16_t logtab[64] = {0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248,
                             267, 285, 304, 322, 340, 358, 375, 392, 409, 426, 443, 459, 476,
                             492, 508, 524, 539, 555, 570, 585, 600, 615, 629, 644, 658, 672,
                             687, 700, 714, 728, 741, 755, 768, 781, 794, 807, 820, 833, 845,
                             858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989};

uint32_t Vrisk_log2Milli(uint32_t n) {
  if (n == 0) return 0;
  int e = 6;
  while (n < 64) {
    n *= 2;
    --e;
  }
  while (n > 127) {
    n >>= 1;
    ++e;
  }
  return static_cast<uint32_t>(logtab[n - 64] + 1000 * e);
}

namespace vrisk {

namespace {

uint64_t read_time_stamp_counter(void*) {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}

uint32_t read_epoch_seconds(void*) {
  return static_cast<uint32_t>(std::time(nullptr));
}

Vrisk_counterReader counter_reader = read_time_stamp_counter;
void* counter_argument = nullptr;
Vrisk_clockReader clock_reader = read_epoch_seconds;
void* clock_argument = nullptr;

// Counts the new processes this one descends from, as far as this library
// has seen them; a generator remembers the value it last separated at.
std::atomic<uint32_t> forks{0};

// Recognises a new process on every draw, however it was made: the fork
// handlers below run only for fork(), not for _Fork() or a raw clone. A page
// marked MADV_WIPEONFORK reaches every child zero-filled, so a zero mark
// word means a new process; where the kernel lacks that advice, the process
// id last seen is compared with the current one instead.
class ProcessMark {
 public:
  ProcessMark() {
    if (page_size_ == 0 || page_size_ == static_cast<size_t>(-1)) return;
    void* page =
        mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (madvise(page, page_size_, MADV_WIPEONFORK) != 0) {
      munmap(page, page_size_);
      return;
    }
    word_ = static_cast<volatile uint32_t*>(page);
    *word_ = 1;
  }
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;
  // The page lives as long as the process: generators may draw from static
  // destructors.

  // True once in each new process; the caller holds generator_mutex().
  bool entered_new_process() {
    if (word_ != nullptr) {
      if (*word_ != 0) return false;
      *word_ = 1;
      return true;
    }
    const pid_t now = getpid();
    if (now == owner_) return false;
    owner_ = now;
    return true;
  }

 private:
  size_t page_size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  volatile uint32_t* word_ = nullptr;
  pid_t owner_ = getpid();
};

void before_fork() {
  generator_mutex().lock();
}
void after_fork_in_parent() {
  generator_mutex().unlock();
}
void after_fork_in_child() {
  forks.fetch_add(1);
  generator_mutex().unlock();
}

// A sample spacing above this (a descheduled calibration) would make one
// collection take seconds; the estimate still decides when to stop.
constexpr uint32_t kMaxSpacing = 1u << 16;
// An upper bound on the samples of one collection, reached only by a counter
// without jitter; the pool is then as good as the samples, and every use of
// it is mixed with the operating system's entropy as well.
constexpr uint64_t kMaxSamples = 1u << 14;

uint32_t read_counter() {
  return static_cast<uint32_t>(counter_reader(counter_argument));
}

void collect(EntropyState* state) {
  uint64_t target = state->target == 0 ? 64 : state->target;
  uint32_t histogram[32] = {};
  unsigned char ring[256] = {};
  int index = 255;
  uint32_t previous = 0;
  uint64_t samples = 0;
  uint32_t increment = 0;

  const uint32_t start = read_counter();
  volatile int step = 0;
  while (step < 1000) step = step + 1;
  uint32_t spacing = read_counter() - start;
  if (spacing == 0) spacing = 1;
  if (spacing > kMaxSpacing) spacing = kMaxSpacing;

  for (;;) {
    while (samples < target) {
      uint32_t reading = 0;
      for (uint32_t k = 0; k < spacing; ++k) reading = read_counter();
      ring[index--] = static_cast<unsigned char>(reading);
      const uint32_t step = previous - reading;
      if (step != 1 && step != 0xffffffffu) previous = reading;
      histogram[previous % 32] += increment;
      if (index < 0) {
        index = 255;
        increment = 0;
      } else {
        increment = 1;
      }
      ++samples;
    }
    const int64_t total = Vrisk_log2Milli(static_cast<uint32_t>(samples));
    int64_t entropy = 0;
    for (uint32_t count : histogram) {
      entropy += int64_t{count} * (total - Vrisk_log2Milli(count));
    }
    if (entropy != 0) {
      target = (96000u * samples) / static_cast<uint64_t>(entropy);
      if (target <= samples) break;
    }
    if (samples >= kMaxSamples) break;
    if (static_cast<int64_t>(samples) < entropy) {
      target += 3;
    } else {
      target = samples + 32;
    }
    increment = 0;
  }

  unsigned char digest[20];
  Vrisk_sha(nullptr, ring, sizeof(ring), digest);
  for (int i = 0; i < 20; ++i) state->pool[i] ^= digest[i];
  state->target = static_cast<uint32_t>(target < kMaxSamples ? target : kMaxSamples);
  state->count += 8;
  secure_zero(digest, sizeof(digest));
  secure_zero(ring, sizeof(ring));
}

}  // namespace

std::mutex& generator_mutex() {
  static std::mutex mutex;
  static std::once_flag registered;
  std::call_once(registered,
                 [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  return mutex;
}

uint32_t fork_epoch() {
  generator_mutex();  // makes sure the fork handlers are in place
  static ProcessMark mark;
  if (mark.entered_new_process()) forks.fetch_add(1);
  return forks.load();
}

uint32_t read_clock() {
  return clock_reader(clock_argument);
}

uint8_t trng_locked(EntropyState* state) {
  if (state->count < 1) collect(state);
  --state->count;
  return state->pool[state->count % 20];
}

}  // namespace vrisk

int Vrisk_trng(Vrisk_entropyState* state) {
  if (state == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
  return vrisk::trng_locked(state);
}

void Vrisk_setCounterReader(Vrisk_counterReader reader, void* argument) {
  std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
  vrisk::counter_reader = reader != nullptr ? reader : vrisk::read_time_stamp_counter;
  vrisk::counter_argument = reader != nullptr ? argument : nullptr;
}

void Vrisk_setClockReader(Vrisk_clockReader reader, void* argument) {
  std::lock_guard<std::mutex> lock(vrisk::generator_mutex());
  vrisk::clock_reader = reader != nullptr ? reader : vrisk::read_epoch_seconds;
  vrisk::clock_argument = reader != nullptr ? argument : nullptr;
}
