// Errors and value checks shared by the class model's operations.
#ifndef KELMO_HW_SVR_RM_HWCLASSERRORS_H
#define KELMO_HW_SVR_RM_HWCLASSERRORS_H

#include <exception>

#include "quelt/cu/error.h"
#include "quelt/cu/values.h"

// A common error of that id, owned.
quelt_cu::ErrorPtr hw_common_error(int id, const char* function);
// Message index of the catalog with one text argument (error id 0x18031).
quelt_cu::ErrorPtr hw_catalog_error(int index, const char* function, const char* argument);
// The error object of a caught exception, traced under the function.
quelt_cu::ErrorPtr hw_mapped_error(const std::exception& e, const char* function);
// Whether values of the type hold a pointer.
bool hw_pointer_type(qz_data_type_t type);

#endif
