// The login name of a user id, as peers and clients name users to each
// other ("root@node1").
#ifndef QUELT_CU_USER_NAME_H
#define QUELT_CU_USER_NAME_H

#include <sys/types.h>

#include <string>

namespace quelt_cu {

// The login name of the user id; its number as text when it has none.
std::string userName(uid_t uid);

}  // namespace quelt_cu

#endif
