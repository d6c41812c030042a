/*
 * Brings the daemon up, keeps the calling thread in handleSRC, and then tears everything down. The
 * cluster record is read before tracing exists, so a failure there is told on standard error
 * alone. pTrace and pRMDaemon must be set before the initialisation thread starts, since the key
 * fetch on that thread reads pRMDaemon. An exception during the run skips the tear-down and ends
 * the process at once.
 */
#include "hw/svr/rm/Startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"
#include "hw/svr/rm/HWPeerDomain.h"
#include "quelt/cu/cluster.h"
#include "quelt/rmf/RMErrors.h"

namespace {

constexpr int kTraceSizeNormal = 0x40000;
constexpr int kTraceSizeDetail = 0x500000;
constexpr int kDaemonOption = 1;

void reportStartFailure(const std::exception& e) {
  std::fprintf(stderr, "Cannot start resource manager %s due to exception %s. See trace file",
               BRAVIKRM_RM_NAME, e.what());
  // The exception is mapped to an error object to get its catalog text. If either step gives
  // nothing, the line is just ended.
  quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
  char* text = nullptr;
  if (err && cu_get_errmsg_1(err.get(), &text) == 0 && text) {
    std::fprintf(stderr, " Message=%s\n", text);
    cu_rel_errmsg_1(text);
  } else {
    std::fprintf(stderr, "\n");
  }
  std::fflush(stderr);
}

// The cluster this node belongs to; std::nullopt when it has no cluster
// record. A record that cannot be read is an error, said on standard error.
std::optional<std::string> clusterName() {
  std::optional<quelt_cu::NodeConfig> config = quelt_cu::readNodeConfigIfPresent();
  if (!config) return std::nullopt;
  return config->cluster_name;
}

}  // namespace

int runBravikrmDaemon() {
  std::optional<std::string> cluster;
  try {
    cluster = clusterName();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot read the cluster information: %s\n", BRAVIKRM_RM_NAME,
                 e.what());
    return EXIT_FAILURE;
  }
  if (!cluster || *cluster == quelt_cu::kNoPeerDomain) return 0;

  int result = 0;
  try {
    pTrace = quelt_base::CTraceManager::newComponent(BRAVIKRM_TRACE_COMPONENT, traceCategories,
                                                     numberOfCategories);
    if (!pTrace) throw quelt_rmf::RMNoTrace();
    pRMDaemon = new BRAVIKRMDaemon(BRAVIKRM_RM_NAME, kTraceSizeNormal, kTraceSizeDetail,
                                   BRAVIKRM_TRACE_SPEC, BRAVIKRM_DETAIL_TRACE_SPEC, kDaemonOption);
    BRAVIKRMRmcp* rmcp = new BRAVIKRMRmcp(BRAVIKRM_RM_NAME, 1, nullptr, 0, 2);
    pRMDaemon->startInitThread(rmcp);
    bravikrm_trace_point(0);
    result = pRMDaemon->handleSRC(0);
    bravikrm_trace_point(1);
    bravikrm_trace_point(2);
    // The initialisation thread is done before the objects it uses go.
    pRMDaemon->setExiting();
    // setExiting has to come first: the key fetch leaves its retry loop only when it succeeds,
    // fails for good or sees the daemon exiting, so this join could otherwise wait without end.
    pRMDaemon->joinInitThread();
    hw_disconnect_peer_domain();
    delete rmcp;
    bravikrm_trace_point(3);
    delete pRMDaemon;
    pRMDaemon = nullptr;
    // The cast through uint32_t stops sign extension: a result of -1 is traced as 0xFFFFFFFF, not
    // as sixteen F digits.
    bravikrm_trace_values(4, static_cast<uint64_t>(static_cast<uint32_t>(result)));
  } catch (const std::exception& e) {
    reportStartFailure(e);
    quelt_base::CTraceManager::flush();
    // _Exit runs no static destructors or exit handlers, which could pull objects from under an
    // initialisation thread still running.
    std::_Exit(EXIT_FAILURE);
  }
  quelt_base::CTraceManager::flush();
  return result;
}
