// Names of a class's attributes and actions: the link carries names, the
// control points take ids (positions in the class's definition tables).
#ifndef QUELT_RMF_LINK_CLASS_NAMES_H
#define QUELT_RMF_LINK_CLASS_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/cu/values.h"
#include "quelt/link/message.h"
#include "quelt/rmf/RMRccp.h"

namespace quelt_rmf_link {

// Whether a request is about the class itself or about one of its resources.
enum class Scope { kResource, kClass };

struct AttributeRef {
  int32_t id = 0;
  bool persistent = true;
  qz_data_type_t data_type = QZ_UNKNOWN;
  std::string name;
};

class ClassNames {
 public:
  explicit ClassNames(const quelt_rmf2v::RMClassDefinition& definition) : definition_(definition) {}

  // False for a class that set no definition tables at all.
  bool defined() const;
  // The attribute of that name, persistent ones first.
  std::optional<AttributeRef> findAttribute(Scope scope, std::string_view name) const;
  // Every persistent (or dynamic) attribute of the scope, in id order.
  std::vector<AttributeRef> attributes(Scope scope, bool persistent) const;
  // The name of an attribute id; its decimal text when the tables do not
  // name it (a class without definitions still answers by id).
  std::string attributeName(Scope scope, bool persistent, int32_t id) const;
  std::optional<int32_t> findAction(Scope scope, std::string_view name) const;

  // The definition as the publish message carries it.
  quelt_link::Value toValue() const;

 private:
  const quelt_rmf2v::RMClassDefinition& definition_;
};

}  // namespace quelt_rmf_link

#endif
