// Equality keys: one byte string per value, such that two values are equal
// under the selection language's "==" exactly when their keys are equal. Only
// integers of every width, strings and resource handles have keys (an array of
// them has one per element); every other type is compared by the evaluator
// alone.
#ifndef QUELT_RMF_REGISTRY_EQUALITY_KEY_H
#define QUELT_RMF_REGISTRY_EQUALITY_KEY_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "quelt/cu/values.h"

namespace quelt_rmf::registry_detail {

// True for integer, string and handle types and for arrays of them.
bool hasEqualityKeys(qz_data_type_t type);

// The key of an integer given by sign and magnitude (-0 is not negative).
std::string integerKey(bool negative, uint64_t magnitude);

// The key of a scalar integer, string or handle; nothing for any other type.
// A null string has the key of "" and a null handle that of the null handle,
// as the evaluator reads them.
std::optional<std::string> scalarEqualityKey(qz_data_type_t type, const qz_value_t& value);

// The keys a cell of a type with keys answers to: one for a scalar, one per
// element for an array (duplicates kept).
std::vector<std::string> equalityKeys(qz_data_type_t type, const qz_value_t& value);

}  // namespace quelt_rmf::registry_detail

#endif
