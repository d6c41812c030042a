/*
 * Turns a user id into its account name, or into decimal digits when the lookup fails or finds no
 * entry.
 */
#include "quelt/cu/user_name.h"

#include <pwd.h>

#include <vector>

namespace quelt_cu {

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace quelt_cu
