/*
 * Wraps the class model's error sources in owning ErrorPtr objects, so a temporary releases its
 * error at the end of the statement that uses it. Catalog errors are traced inside pkg_error and
 * mapped exceptions here.
 */
#include "hw/svr/rm/HWClassErrors.h"

#include "hw/svr/rm/BRAVIKRM.h"
#include "quelt/rmf/RMErrors.h"

quelt_cu::ErrorPtr hw_common_error(int id, const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(id, function, &err);
  return quelt_cu::ErrorPtr(err);
}

quelt_cu::ErrorPtr hw_catalog_error(int index, const char* function, const char* argument) {
  return quelt_cu::ErrorPtr(pkg_error(BRAVIKRM_ERR_OPERATION, index, function, nullptr, argument));
}

quelt_cu::ErrorPtr hw_mapped_error(const std::exception& e, const char* function) {
  quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
  bravikrm_trace_error(function, err.get());
  return err;
}

bool hw_pointer_type(qz_data_type_t type) {
  return (cu_dtc_flags(type) & CU_DTC_POINTER) != 0;
}
