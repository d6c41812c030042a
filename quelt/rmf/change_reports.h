// Building change reports from the attribute values a control point reports.
#ifndef QUELT_RMF_CHANGE_REPORTS_H
#define QUELT_RMF_CHANGE_REPORTS_H

#include <string>
#include <vector>

#include "quelt/rmf/RMNoxelLink.h"

namespace quelt_rmf2v {

// A report of that kind holding deep copies of the values.
inline RMChangeReport attributeChangeReport(RMChangeReport::Kind kind,
                                            const std::string& class_name,
                                            std::vector<qz_resource_handle_t> handles,
                                            const rm_attribute_value_t* values, uint32_t count) {
  RMChangeReport report{kind, class_name, std::move(handles), {}};
  for (uint32_t i = 0; i < count; ++i) {
    report.attributes.push_back(
        {values[i].rm_attribute_id,
         quelt_cu::OwnedValue::copyOf(values[i].rm_data_type, values[i].rm_value)});
  }
  return report;
}

}  // namespace quelt_rmf2v

#endif
