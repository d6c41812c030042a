// What the operations of the Noxel client share around the client
// interface: sessions and responses released when they go, structured data
// built from owned values, and the handling of a failed platform call.
#ifndef KELMO_TESK_TESKRM_NODENOXELIFACECALLS_H
#define KELMO_TESK_TESKRM_NODENOXELIFACECALLS_H

#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/mc/mc.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeNoxelIface.h"

namespace node_noxel_calls {

using quelt_cu::OwnedValue;

// A session of the client, ended when it goes (or by close()).
class ScopedSession {
 public:
  explicit ScopedSession(NodeNoxelIface& client) : client_(client) {}
  ~ScopedSession() { close(); }
  ScopedSession(const ScopedSession&) = delete;
  ScopedSession& operator=(const ScopedSession&) = delete;
  mc_sess_hndl_t* out() { return &session_; }
  mc_sess_hndl_t get() const { return session_; }
  void close() {
    if (session_) client_.endSession(session_);
    session_ = nullptr;
  }

 private:
  NodeNoxelIface& client_;
  mc_sess_hndl_t session_ = nullptr;
};

// A response (or response array) of the client interface, released when it
// goes.
template <typename Response>
class ScopedResponse {
 public:
  ScopedResponse() = default;
  ~ScopedResponse() { mc_free_response_1(response_); }
  ScopedResponse(const ScopedResponse&) = delete;
  ScopedResponse& operator=(const ScopedResponse&) = delete;
  Response** out() { return &response_; }
  Response* get() const { return response_; }
  Response* operator->() const { return response_; }
  // The error number of the (first) answer; 0 when there is none.
  int errnum() const { return response_ ? response_->mc_error.mc_errnum : 0; }
  const char* errorText() const {
    return response_ && response_->mc_error.mc_error_msg ? response_->mc_error.mc_error_msg : "";
  }

 private:
  Response* response_ = nullptr;
};

struct StructuredDataRelease {
  void operator()(qz_structured_data_t* sd) const {
    qz_value_t value;
    value.ptr_sd = sd;
    cu_free_value(QZ_SD_PTR, &value);
  }
};
using ScopedStructuredData = std::unique_ptr<qz_structured_data_t, StructuredDataRelease>;

// A new structured data owning the values, in order; nullptr when memory
// runs out.
inline ScopedStructuredData structuredData(std::vector<OwnedValue> values) {
  ScopedStructuredData sd(cu_new_sd(static_cast<uint32_t>(values.size())));
  if (!sd) return sd;
  for (size_t i = 0; i < values.size(); ++i) {
    sd->elements[i].data_type = values[i].type();
    sd->elements[i].value = values[i].release();
  }
  return sd;
}

// The option of the forced offline and undefine requests: {uint32 1}.
inline ScopedStructuredData forcedOption() {
  std::vector<OwnedValue> values;
  values.push_back(OwnedValue::ofUint32(1));
  return structuredData(std::move(values));
}

inline std::string operationName(const char* operation) {
  return std::string("NodeNoxelIface::") + operation;
}

// A platform call returned rc: its error (the thread's last) is traced and
// logged under the operation's name and handed back.
inline quelt_cu::ErrorPtr platformFailure(const char* operation, int rc) {
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  quelt_cu::ErrorPtr err(last);
  const std::string name = operationName(operation);
  teskrminfo_trace("%s: platform call failed, code %d: %s", name.c_str(), rc,
                   quelt_cu::errorMessage(err.get()).c_str());
  teskrmlog_error(name.c_str(), err.get());
  return err;
}

// The same, with the error released.
inline void logPlatformFailure(const char* operation, int rc) {
  platformFailure(operation, rc);
}

}  // namespace node_noxel_calls

#endif
