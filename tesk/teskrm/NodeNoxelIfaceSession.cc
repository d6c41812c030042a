// Sessions of the Noxel client towards this node's daemon or another node's.
#include "tesk/teskrm/NodeNoxelIface.h"

namespace {

constexpr mc_session_opts_t kLocalAddressOnly =
    MC_SESSION_OPTS_ADDRESS_ONLY | MC_SESSION_OPTS_LOCAL_SCOPE;

}  // namespace

// A null host_name starts the session with no contact at all, a count of 0, rather than with an
// empty one.
int NodeNoxelIface::startSession(const char* host_name, mc_session_opts_t options,
                                 mc_sess_hndl_t* session) {
  if (host_name) {
    const mc_contact_t contact{0, 0, host_name};
    return mc_start_session_2(&contact, 1, options, session);
  }
  return mc_start_session_2(nullptr, 0, options, session);
}

int NodeNoxelIface::startLocalSession(const char* host_name, mc_sess_hndl_t* session) {
  int rc = startSession(host_name, kLocalAddressOnly, session);
  // Only this code earns a second try, made without the address-only flag; any other rc goes
  // straight back. When both attempts run, the caller sees the rc of the second.
  if (rc == MC_EADDRESS_REQUIRED)
    rc = startSession(host_name, MC_SESSION_OPTS_LOCAL_SCOPE, session);
  return rc;
}

int NodeNoxelIface::startDistributedSession(const char* host_name, mc_sess_hndl_t* session) {
  return startSession(host_name, MC_SESSION_OPTS_DM_SCOPE, session);
}

// ScopedSession::close() calls this and drops the result.
int NodeNoxelIface::endSession(mc_sess_hndl_t session) {
  return mc_end_session_1(session);
}
