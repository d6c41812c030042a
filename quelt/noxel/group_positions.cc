/*
 * Collects the texts of the position files in one directory: picks the paths, then sorts and caps
 * them, then reads each one whole.
 */
#include "group_positions.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../rmf/peer/group_position.h"
#include "quelt/cu/root.h"

namespace quelt_noxel {

namespace {
// A position is a line of a few hundred bytes; a node has a few groups.
constexpr std::uintmax_t kLargestPosition = 4096;
constexpr size_t kMostGroups = 64;
}  // namespace

std::vector<std::string> groupPositionTexts() {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  const std::filesystem::path directory = quelt_cu::rootPath(quelt_rmf_peer::kPositionDirectory);
  // A directory that cannot be opened gives an end iterator, so the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() != ".json" || !entry.is_regular_file(error) ||
        entry.file_size(error) > kLargestPosition)
      continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // Cut after the sort, so the same first 64 names are kept whatever order the directory lists
  // them in.
  if (files.size() > kMostGroups) files.resize(kMostGroups);
  std::vector<std::string> texts;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (in) texts.push_back(text.str());
  }
  return texts;
}

}  // namespace quelt_noxel
