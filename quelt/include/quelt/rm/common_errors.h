// The table of common resource-manager errors.
#ifndef QUELT_RM_COMMON_ERRORS_H
#define QUELT_RM_COMMON_ERRORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RM_COMMON_CATALOG "qzrm.cat"

/* Looks up a common error by id. Returns 0 with the catalog, set, message
 * number and default text filled, or 1 for an unknown id. */
int rm_get_common_error(int32_t error_id, const char** catalog, int32_t* set, int32_t* msg_num,
                        const char** default_text);

#ifdef __cplusplus
}
#endif

#endif
