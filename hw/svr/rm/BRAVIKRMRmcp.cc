/*
 * Ties the daemon's four resource classes to the framework connection. The constructor makes the
 * registry tree after the base object, getTree lends it out, and the destructor runs cleanup
 * before releasing it. When asked for a class by name, createRCCP finds its row in resourceClasses
 * and runs that factory, reporting a miss or a failed factory through err. The notice handlers
 * write to the Errors category, and a severe asynchronous error also asks the daemon to stop.
 */
#include "hw/svr/rm/BRAVIKRMRmcp.h"

#include <cstring>
#include <exception>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/hw_domain.h"
#include "hw/svr/rm/hw_element.h"
#include "hw/svr/rm/hw_frame.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf/RMTree.h"
#include "quelt/rmf/selection.h"

namespace {

constexpr int RM_ASYNC_ERROR_SEVERE = 1;

}  // namespace

const HWResourceClass resourceClasses[numberOfClasses] = {
    {"Vorda.hw_element", &inithw_element},
    {"Vorda.hw_frame", &inithw_frame},
    {"Vorda.hw_domain", &inithw_domain},
    {"Vorda.hw_manager", &inithw_manager},
};

BRAVIKRMRmcp::BRAVIKRMRmcp(const char* rm_name, int option, const char** class_list,
                           int class_count, int flag)
    : RMRmcpGbl(rm_name, option, class_list, class_count, flag) {
  bravikrm_trace_point(32);
  tree_ = std::make_unique<quelt_rmf::RMTree>(
      quelt_rmf::formatSelection(kHWTreePathFormat, getClusterName()));
  bravikrm_trace_point(33);
}

BRAVIKRMRmcp::~BRAVIKRMRmcp() {
  bravikrm_trace_point(34);
  // The class control points close their tables before the tree goes.
  cleanup();
  tree_.reset();
  bravikrm_trace_point(35);
}

void BRAVIKRMRmcp::connectionChanged(int change) {
  // Going through uint32_t first keeps a negative change from being sign-extended: -1 is recorded
  // as 0xFFFFFFFF, not as sixty-four one bits.
  bravikrm_trace_error_values(39, static_cast<uint64_t>(static_cast<uint32_t>(change)));
  if (pTrace && pTrace->getCategoryLevel(BRAVIKRM_TRACE_ERRORS) != 0)
    pTrace->recordId(BRAVIKRM_TRACE_ERRORS, 40);
}

quelt_rmf2v::RMRccp* BRAVIKRMRmcp::createRCCP(const char* class_name, cu_error_t** err) {
  bravikrm_trace_point(36);
  quelt_rmf2v::RMRccp* made = nullptr;
  const HWResourceClass* row = nullptr;
  for (const HWResourceClass& candidate : resourceClasses) {
    if (class_name && std::strcmp(candidate.name, class_name) == 0) {
      row = &candidate;
      break;
    }
  }
  const char* shown = class_name ? class_name : "";
  cu_error_t* failure = nullptr;
  if (!row) {
    cu_pkg_error_1(&failure, BRAVIKRM_ERR_CLASS_NOT_RECOGNIZED, nullptr, BRAVIKRM_CATALOG,
                   BRAVIKRM_MSG_SET, BRAVIKRM_MSG_CLASS_NOT_RECOGNIZED,
                   bravikrm_msg_text(BRAVIKRM_MSG_CLASS_NOT_RECOGNIZED), shown);
  } else {
    // An exception stops here and counts as a null result, so both kinds of factory failure give
    // message 4 and the caller sees no throw.
    try {
      made = row->factory(this);
    } catch (...) {
      made = nullptr;
    }
    if (!made)
      cu_pkg_error_1(&failure, BRAVIKRM_ERR_CLASS_INIT, nullptr, BRAVIKRM_CATALOG, BRAVIKRM_MSG_SET,
                     BRAVIKRM_MSG_CLASS_INIT, bravikrm_msg_text(BRAVIKRM_MSG_CLASS_INIT), shown);
  }
  // Ownership of failure passes to the caller through err, which is set to null on success;
  // without err the object is released here.
  if (err)
    *err = failure;
  else
    cu_rel_error_1(failure);
  bravikrm_trace_point(37);
  return made;
}

void BRAVIKRMRmcp::asyncError(int level, int error_code, const cu_error_t* err) {
  (void)err;
  bravikrm_trace_error_values(38, static_cast<uint64_t>(static_cast<uint32_t>(error_code)));
  if (level != RM_ASYNC_ERROR_SEVERE) return;
  // A severe error ends the daemon in order, with a non-zero status.
  if (quelt_rmf2v::RMDaemon* daemon = quelt_rmf2v::RMDaemon::instance())
    daemon->request(quelt_rmf2v::RMControlRequest::kFatal);
}
