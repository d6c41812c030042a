// The service-processor key fetch of the initialisation thread: asks the
// cluster management server (the "KELMO_MS" row of Vorda.hw_manager) for
// the key through the class action GetKey of Vorda.HwSecKey, unwraps the
// answer with this node's private RSA host key and then the server's
// trusted public host key, and stores the key in kServiceProcessorKeyFile.
#ifndef KELMO_HW_SVR_RM_GET_ENCRYPTION_KEY_H
#define KELMO_HW_SVR_RM_GET_ENCRYPTION_KEY_H

// The key file (under the state root), in the security library's format.
constexpr const char* kServiceProcessorKeyFile = "/etc/opt/kelmo/system_config/.mardokey";

// Seconds the initialisation thread waits before it asks again.
constexpr int kKeyFetchRetry = 4;

// 0: the key is stored, or the management server is itself an active node
// of the peer domain; -1: a failure that a retry will not mend (traced);
// kKeyFetchRetry: the server's row is missing, or it cannot be reached by
// name and has no address.
int get_encryption_key();

// The fetch as the initialisation thread runs it: again every
// kKeyFetchRetry seconds of the process clock while it asks for a retry,
// until it ends or the daemon stops.
void fetch_encryption_key_until_done();

#endif
