/*
 * Reports a node's OpState and passes online and offline requests on to the shared DomainView,
 * which holds the state; nothing is cached here.
 */
#include "op_state_rcp.h"

#include <vector>

namespace quelt_domain {

const quelt_rmf::RMDynAttrDefs kOpStateAttrs[1] = {{"OpState", QZ_INT32, nullptr, 2, 1, 2, 0}};

void OpStateRcp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                          quelt_rmf2v::RMAttributeValueResponse* response) {
  std::vector<rm_attribute_value_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    // Id 0 is OpState, the single entry of kOpStateAttrs. Other ids are skipped: 0 and 3 yield one
    // value, 3 alone yields no report.
    if (ids[i] != 0) continue;
    rm_attribute_value_t value{0, QZ_INT32, {}};
    value.rm_value.val_int32 = view_->opStateOf(node_id_);
    values.push_back(value);
  }
  if (values.empty()) return;
  // Without a response to fill, the values go out as a change notification.
  if (response)
    response->attributeValueResponse(values.data(), static_cast<uint32_t>(values.size()));
  else
    notifyDynamicResourceAttrsModified(values.data(), static_cast<uint32_t>(values.size()));
}

void OpStateRcp::online(quelt_rmf2v::RMSimpleResponse* response) {
  quelt_cu::ErrorPtr err = view_->setOnline(node_id_, true);
  response->simpleResponse(err.get());
}

void OpStateRcp::offline(quelt_rmf2v::RMSimpleResponse* response) {
  quelt_cu::ErrorPtr err = view_->setOnline(node_id_, false);
  response->simpleResponse(err.get());
}

}  // namespace quelt_domain
