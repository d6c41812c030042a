// The decoder of a RequestNodeManagement request's tagged pairs, on its own
// so that it can be fuzzed without the classes: it depends on the value
// types only.
//
// The pairs follow the six fixed fields (version, digest, host name, node
// id, MTMS, public key) and lie outside the request's signature, so they
// are read with care: a tag is read only from an integer element (the scan
// stops at any other), and a pair gives an attribute only when the
// attribute is one the daemon merely stores and serves, the partition key
// (HWModel, HWSerialNum, LParID) or the node's connectivity addresses (both
// of which the handler checks against other nodes and the signing CEC), and
// the value has the attribute's own data type. The caller has checked
// the six fixed fields' types.
#ifndef KELMO_TESK_TESKRM_ADMISSIONREQUEST_H
#define KELMO_TESK_TESKRM_ADMISSIONREQUEST_H

#include <cstdint>

#include "quelt/cu/values.h"

// Tags of the name pairs.
constexpr int32_t kAdmissionTagConnectivityNames = 1000;
constexpr int32_t kAdmissionTagKeyNames = 1001;
// Managed-node attribute ids the decoder names.
constexpr int32_t kAdmissionHostnameId = 2;
constexpr int32_t kAdmissionUniversalIdId = 20;
constexpr int32_t kAdmissionConnectivityIPAddrsId = 44;
constexpr int32_t kAdmissionAttributeCount = 59;

// The string arrays that the pairs give for the two name tags; each out
// array is left untouched when no pair gives one. The arrays are the
// request's own.
void readAdmissionNames(const qz_structured_data_t* input, const qz_array_t** key_names,
                        const qz_array_t** connectivity_names);

// The attribute list of the node's define or update: Hostname and
// UniversalId from the fixed fields, then the attributes pairs may give,
// first pair of an id first. The values are the request's own; the list is
// one malloc'd block freed with free. nullptr only when memory runs out
// (or the input lacks the fixed fields).
rm_attribute_value_t* readAdmissionAttributes(const qz_structured_data_t* input, uint32_t* count);

// The data type a pair must have to give the attribute with that id;
// QZ_UNKNOWN for an attribute no pair may give.
qz_data_type_t admissionPairType(int32_t id);

#endif
