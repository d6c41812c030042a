// The build a benchmark program was compiled in, recorded in its report
// context (console header and JSON "context"), so that every figure says
// which build type and compiler flags it was measured on.
#ifndef KELMO_BENCH_BUILD_INFO_H
#define KELMO_BENCH_BUILD_INFO_H

#include <benchmark/benchmark.h>

#ifndef KELMO_BUILD_TYPE
#error "bench targets get KELMO_BUILD_TYPE and KELMO_BUILD_FLAGS from bench/CMakeLists.txt"
#endif

inline void add_build_context() {
  benchmark::AddCustomContext("build_type", KELMO_BUILD_TYPE);
  benchmark::AddCustomContext("build_flags", KELMO_BUILD_FLAGS);
}

// main() of a benchmark program: the build context, then every benchmark.
#define KELMO_BENCHMARK_MAIN()                                        \
  int main(int argc, char** argv) {                                   \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    add_build_context();                                              \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchmark::Shutdown();                                            \
    return 0;                                                         \
  }

#endif
