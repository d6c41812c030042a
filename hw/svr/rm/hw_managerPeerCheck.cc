// The peer check: whether an active node of this peer domain carries a
// manager's name or address, asked of the Vorda.PeerNode resources through a
// local client session.
#include <cstring>
#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/mc/mc.h"
#include "quelt/rmf/selection.h"

namespace {

constexpr const char* kFunction = "hw_managerRccp::check_peernode()";
constexpr int kLineSession = 191;
constexpr int kLineEnumerate = 210;
constexpr int kLineQueryCall = 229;
constexpr int kLineQueryAnswer = 240;

// A client answer, released at scope end.
template <typename Answer>
struct AnswerHolder {
  Answer* answer = nullptr;
  ~AnswerHolder() {
    if (answer) mc_free_response_1(answer);
  }
};

struct SessionHolder {
  mc_sess_hndl_t session = nullptr;
  ~SessionHolder() {
    if (session) mc_end_session_1(session);
  }
};

// The text of the thread's last platform error.
std::string lastPlatformError() {
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  quelt_cu::ErrorPtr owner(last);
  return quelt_cu::errorMessage(last);
}

int failed(cu_error_t** err, int line, const std::string& text) {
  cu_error_t* built = pkg_error(BRAVIKRM_ERR_OPERATION, BRAVIKRM_MSG_OPERATION, kFunction, nullptr,
                                kFunction, line, text.c_str());
  if (err)
    *err = built;
  else
    cu_rel_error_1(built);
  return -1;
}

// Whether one string of a peer node matches: the name, else the first
// address when there is one, else the second address.
bool matches(const char* s, const char* name, const char* ip_a, const char* ip_b) {
  if (!s) return false;
  if (name && std::strcmp(s, name) == 0) return true;
  if (ip_a) return std::strcmp(s, ip_a) == 0;
  return ip_b && std::strcmp(s, ip_b) == 0;
}

}  // namespace

int hw_managerRccp::check_peernode(const char* name, const char* ip_a, const char* ip_b,
                                   cu_error_t** err) {
  if (err) *err = nullptr;
  SessionHolder session;
  if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session.session) != 0 ||
      !session.session) {
    session.session = nullptr;
    return failed(err, kLineSession, lastPlatformError());
  }
  const std::string selection =
      quelt_rmf::formatSelection("%s=='%s'", "ActivePeerDomain", "ClusterPeerDomain");
  AnswerHolder<mc_enumerate_rsp_t> nodes;
  uint32_t answers = 0;
  const int rc = mc_enumerate_resources_bp_1(session.session, &nodes.answer, &answers,
                                             "Vorda.PeerNode", selection.c_str());
  if (rc != 0 || !nodes.answer || answers == 0)
    return failed(err, kLineEnumerate, lastPlatformError());
  if (nodes.answer->mc_error.mc_errnum != 0)
    return failed(err, kLineEnumerate,
                  nodes.answer->mc_error.mc_error_msg ? nodes.answer->mc_error.mc_error_msg : "");
  for (uint32_t n = 0; n < nodes.answer->mc_count; ++n) {
    AnswerHolder<mc_attribute_rsp_t> attributes;
    if (mc_query_p_handle_bp_1(session.session, &attributes.answer, nodes.answer->mc_rsrc_hndls[n],
                               nullptr, 0) != 0 ||
        !attributes.answer)
      return failed(err, kLineQueryCall, lastPlatformError());
    if (attributes.answer->mc_error.mc_errnum != 0)
      return failed(
          err, kLineQueryAnswer,
          attributes.answer->mc_error.mc_error_msg ? attributes.answer->mc_error.mc_error_msg : "");
    for (uint32_t a = 0; a < attributes.answer->mc_attr_count; ++a) {
      const mc_attribute_t& attribute = attributes.answer->mc_attrs[a];
      // Names and addresses are the node's string-list attributes; each list
      // is read by its own count.
      if (attribute.mc_at_dtype != QZ_CHAR_PTR_ARRAY || !attribute.mc_at_value.ptr_array) continue;
      const qz_array_t* list = attribute.mc_at_value.ptr_array;
      for (uint32_t s = 0; s < list->element_count; ++s)
        if (matches(list->elements[s].ptr_char, name, ip_a, ip_b)) return 1;
    }
  }
  return 0;
}
