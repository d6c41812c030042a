// Trace and error helpers shared across the Noxel link.
#ifndef QUELT_RMF_LINK_LINK_TRACE_H
#define QUELT_RMF_LINK_LINK_TRACE_H

#include "quelt/cu/error.h"
#include "quelt/tr/trace.h"

namespace quelt_rmf_link {

// The framework's trace component, which the link records into.
quelt_base::CTraceComponent* linkTrace();
constexpr int kTraceErrors = 0;
constexpr int kTraceInfo = 1;

// Common error ids the link answers with.
constexpr int kCommonFailure = 0x10001;
constexpr int kCommonInvalidRequest = 0x10003;
constexpr int kCommonClassNotSupported = 0x10004;
constexpr int kCommonReadOnly = 0x10005;
constexpr int kCommonUnknownAttribute = 0x10006;
constexpr int kCommonUnknownHandle = 0x10008;
constexpr int kCommonNotAtDefine = 0x1000c;
constexpr int kCommonUnknownAction = 0x1000e;

// A new common error of that id.
quelt_cu::ErrorPtr commonError(int common_id, const char* function);

}  // namespace quelt_rmf_link

#endif
