// The position files of the peer-domain members on this node (one per
// resource manager with a replicated group), as the members wrote them.
#ifndef QUELT_NOXEL_GROUP_POSITIONS_H
#define QUELT_NOXEL_GROUP_POSITIONS_H

#include <string>
#include <vector>

namespace quelt_noxel {

// Their texts, in file-name order; files that are not plain, or larger than
// a position can be, are left out.
std::vector<std::string> groupPositionTexts();

}  // namespace quelt_noxel

#endif
