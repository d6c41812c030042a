// The value rules that a define and a change of a managed node share: the
// host name's form and that no other node has it, the id that no other node
// may have, and the ranges of AllowManageRequest and ConsoleSerialSpeed.
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

// The function name that messages 6, 32 and 55 carry, in a define as in a
// change.
constexpr const char* kCheckedLikeDefine = "createResource";

}  // namespace

cu_error_t* ManagedNodeRccp::checkNewHostname(const char* host_name, const char* operation) {
  if (!isWellFormedHostname(host_name))
    return pkg_error(kErrRefusedValue, kMsgInvalidHostname, operation, nullptr);
  cu_error_t* lookup_error = nullptr;
  const int exists = hostnameExists(host_name, &lookup_error);
  if (lookup_error) return lookup_error;
  if (exists)
    return pkg_error(kErrRefusedValue, kMsgHostnameExists, kCheckedLikeDefine, nullptr, host_name);
  return nullptr;
}

cu_error_t* ManagedNodeRccp::checkNewUniversalId(uint64_t id) {
  if (id == 0) return nullptr;  // 0 belongs to no node
  cu_error_t* lookup_error = nullptr;
  const int exists = universalIdExists(id, &lookup_error);
  if (lookup_error) cu_rel_error_1(lookup_error);
  if (exists)
    return pkg_error(kErrRefusedValue, kMsgUniversalIdExists, kCheckedLikeDefine, nullptr);
  return nullptr;
}

cu_error_t* ManagedNodeRccp::checkAllowManageRequest(uint32_t value) {
  if (value > 1)
    return pkg_error(kErrProcessing, kMsgAllowManageRequest, kCheckedLikeDefine, nullptr);
  return nullptr;
}

cu_error_t* ManagedNodeRccp::checkConsoleSerialSpeed(uint32_t value, const char* operation) {
  if (value < 1 || value > kMaxConsoleSerialSpeed)
    return pkg_error(kErrProcessing, kMsgConsoleSerialSpeed, operation, nullptr);
  return nullptr;
}
