/*
 * Picks one blank-separated field out of a process's stat text.
 */
#include "proc_stat.h"

#include <fstream>
#include <iterator>
#include <sstream>

std::string process_stat_field(pid_t pid, int number) {
  if (number < 3) return "";
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the command: in "7 (a) b) S 1" field 3 is S and field 4 is 1.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return "";
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int at = 3; at <= number; ++at)
    if (!(fields >> field)) return "";
  return field;
}
