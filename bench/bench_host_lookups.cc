// Host-name lookups through the hosts file under the state root, as a whole
// Noxel push makes them: every node's name looked up once, with every node
// listed in the file. Each size gets a fresh root whose file is dated an
// hour back, as a file that has long been still.
//
//   build/bench/bench_host_lookups [runs]
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "quelt/cu/hostname.h"
#include "support/temp_root.h"

namespace {

std::string nodeName(int i) {
  return "node" + std::to_string(i);
}

void writeHostsFile(const kelmo_test::TempRoot& root, int nodes) {
  std::string text;
  for (int i = 0; i < nodes; ++i)
    text += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " " + nodeName(i) +
            ".cluster.test " + nodeName(i) + "\n";
  root.write("/etc/hosts", text);
  const time_t old = std::time(nullptr) - 3600;
  timespec times[2] = {{old, 0}, {old, 0}};
  utimensat(AT_FDCWD, root.at("/etc/hosts").c_str(), times, 0);
}

// Seconds for one lookup of every node's name.
double lookUpAll(int nodes) {
  auto start = std::chrono::steady_clock::now();
  int found = 0;
  for (int i = 0; i < nodes; ++i) {
    cu_hostent_t* entry = nullptr;
    if (cu_gethostbyname_1(nodeName(i).c_str(), &entry) == CU_HOST_OK) ++found;
    cu_free_hostent_1(entry);
  }
  if (found != nodes)
    std::fprintf(stderr, "bench_host_lookups: %d names not found\n", nodes - found);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("bench_host_lookups: build type %s, median of %d runs\n", KELMO_BUILD_TYPE, runs);
  std::printf("%8s %14s %14s\n", "nodes", "all(ms)", "each(us)");
  std::vector<double> medians;
  for (int nodes : {1000, 10000}) {
    kelmo_test::TempRoot root;
    writeHostsFile(root, nodes);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) times.push_back(lookUpAll(nodes));
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    medians.push_back(median);
    std::printf("%8d %14.2f %14.2f\n", nodes, median * 1e3, median * 1e6 / nodes);
  }
  std::printf("growth 10k/1k: %.2f\n", medians[1] / medians[0]);
  return 0;
}
