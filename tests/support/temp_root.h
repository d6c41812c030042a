// Test fixture piece: a fresh state root for one test. Sets QUELT_ROOT to a
// new temporary directory and removes the directory afterwards.
#ifndef KELMO_TESTS_SUPPORT_TEMP_ROOT_H
#define KELMO_TESTS_SUPPORT_TEMP_ROOT_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kelmo_test {

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-root-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const char* old = getenv("QUELT_ROOT");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("QUELT_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_)
      setenv("QUELT_ROOT", old_.c_str(), 1);
    else
      unsetenv("QUELT_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // The path of an absolute system path under this root.
  std::string at(const std::string& absolute) const { return path_ + absolute; }
  // Reads a whole file under the root ("" when it is missing).
  std::string read(const std::string& absolute) const {
    std::ifstream in(at(absolute), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes a file under the root, creating its directories.
  void write(const std::string& absolute, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(at(absolute)).parent_path());
    std::ofstream(at(absolute), std::ios::binary) << content;
  }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace kelmo_test

#endif
