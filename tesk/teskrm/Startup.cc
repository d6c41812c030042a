/*
 * Runs the daemon from first trace record to exit status. Start-up builds the trace component, the
 * daemon object, the manager control point, the product log, the resource classes and the worker
 * threads, in that order; an exception there is reported on stderr and ends the process. After
 * that the calling thread stays in handleSRC, and its return starts the tear-down.
 */
#include "tesk/teskrm/Startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "quelt/base/exceptions.h"
#include "quelt/clog/clog.h"
#include "quelt/rmf/RMErrors.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ResourceClasses.h"
#include "tesk/teskrm/TESKRMDaemon.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

constexpr const char* kRmName = "Vorda.TESKRM";
constexpr const char* kTraceSpec = "*:Errors=255,_RMF:Info=2,_TKD:Info=1";
constexpr const char* kDetailTraceSpec = "*:*=255";
constexpr int kWorkerThreads = 5;
constexpr int kErrLogInit = 0x10b;
constexpr int kMsgLogInitWithText = 47;
constexpr int kMsgLogInit = 48;

const tr_category_t traceCategories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                         {TESKRM_TRACE_INFO, "Info"}};
// Passed along with traceCategories, so it must equal the number of rows there.
constexpr int numberOfCategories = 2;

// A failed product-log open is recorded in the trace and start-up goes on.
void reportLogInitFailure(int rc) {
  cu_error_t* log_error = nullptr;
  clog_get_error(&log_error);
  quelt_cu::ErrorPtr log_error_owner(log_error);
  cu_error_t* err = nullptr;
  char* text = nullptr;
  // The log's own error text is added when it can be fetched; otherwise the message carries just
  // the return code.
  if (log_error && cu_get_errmsg_1(log_error, &text) == 0 && text) {
    cu_pkg_error_1(&err, kErrLogInit, nullptr, TESKRM_CATALOG, TESKRM_MSG_SET, kMsgLogInitWithText,
                   teskrm_msg_text(kMsgLogInitWithText), rc, text);
    // Released only after packaging, which takes the text as an argument.
    cu_rel_errmsg_1(text);
  } else {
    cu_pkg_error_1(&err, kErrLogInit, nullptr, TESKRM_CATALOG, TESKRM_MSG_SET, kMsgLogInit,
                   teskrm_msg_text(kMsgLogInit), rc);
  }
  quelt_cu::ErrorPtr owner(err);
  if (err && pTrace)
    pTrace->recordError(TESKRM_TRACE_ERRORS, "TESKRM main", __FILE__, __LINE__, err);
}

void reportStartFailure(const std::exception& e) {
  std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file\n",
               kRmName, e.what());
  // The extra details depend on the exception's dynamic type; a plain std::exception gives just
  // the first line.
  if (const auto* platform = dynamic_cast<const quelt_base::CException*>(&e)) {
    std::fprintf(stderr, "error code = %d\n", platform->getErrorCode());
  }
  if (const auto* with_error = dynamic_cast<const quelt_base::CErrorException*>(&e)) {
    char* text = nullptr;
    if (with_error->getError() && cu_get_errmsg_1(with_error->getError(), &text) == 0 && text) {
      std::fprintf(stderr, "  Message=%s\n", text);
      cu_rel_errmsg_1(text);
    }
  }
  // The caller leaves through _Exit, which need not flush stdio buffers.
  std::fflush(stderr);
}

}  // namespace

int runTeskrmDaemon() {
  return runTeskrmDaemon(startupClassOrder());
}

int runTeskrmDaemon(std::span<const StartupClass> classes) {
  TESKRMDaemon* daemon = nullptr;
  TESKRMRmcp* rmcp = nullptr;
  try {
    // Comes first because the TESKRMDaemon constructor already records through pTrace.
    pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, traceCategories,
                                                     numberOfCategories);
    if (!pTrace) throw quelt_rmf::RMNoTrace();
    daemon = new TESKRMDaemon(kRmName, 262144, 5242880, kTraceSpec, kDetailTraceSpec, 0);
    rmcp = new TESKRMRmcp(kRmName, 1);
    int rc = clog_init(&clogHandle, TESKRM_TRACE_COMPONENT, TESKRM_LOG_NAME, TESKRM_CATALOG,
                       TESKRM_MSG_SET);
    if (rc != 0) {
      // A null handle makes the tear-down skip clog_fini.
      clogHandle = nullptr;
      reportLogInitFailure(rc);
    }
    // Set before the classes are created and the workers started; the last argument replaces an
    // inherited value.
    setenv("SR_UNCOMMITTED_UPDATES_VISIBLE", "1", 1);
    for (const StartupClass& wanted : classes) {
      cu_error_t* err = nullptr;
      quelt_rmf2v::RMRccp* rccp = rmcp->createRCCP(wanted.name, &err);
      // The detailed error is dropped; a failed class is reported by its failure_text, such as
      // "new NodeGroup".
      cu_rel_error_1(err);
      if (!rccp) throw quelt_rmf::RMOperError("main", __LINE__, __FILE__, wanted.failure_text, 0);
    }
    unsigned long thread_ids[kWorkerThreads] = {};
    // Workers start only after the whole class list was created.
    for (unsigned long& id : thread_ids) rmcp->start(&id);
  } catch (const std::exception& e) {
    reportStartFailure(e);
    // _Exit runs no destructors or exit handlers, so the trace has to be written out here.
    quelt_base::CTraceManager::flush();
    std::_Exit(EXIT_FAILURE);  // nothing built so far is torn down
  }

  pTrace->recordId(TESKRM_TRACE_INFO, 0);
  int status = daemon->handleSRC(0);
  // The control point goes while log and daemon still exist; the trace outlives all three to
  // record the status.
  delete rmcp;
  if (clogHandle) {
    clog_fini(clogHandle);
    clogHandle = nullptr;
  }
  delete daemon;
  pTrace->recordData(TESKRM_TRACE_INFO, 1, {static_cast<uint64_t>(status)});
  quelt_base::CTraceManager::flush();
  return status;
}
