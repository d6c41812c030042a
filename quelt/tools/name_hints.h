// The nearest known name to a mistyped one, for "did you mean" hints.
#ifndef QUELT_TOOLS_NAME_HINTS_H
#define QUELT_TOOLS_NAME_HINTS_H

#include <string>
#include <vector>

namespace qzrsrc {

// The candidate closest to name (letter case ignored), or "" when none is
// close enough to be what was meant.
std::string nearestName(const std::string& name, const std::vector<std::string>& candidates);

// "; did you mean X?" for the nearest candidate, or "".
std::string didYouMean(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace qzrsrc

#endif
