/*
 * Looks up a resource manager error id in a constant table and hands back the parts of its
 * message: catalog, set, number and default text. The table is scanned from the start and the
 * first equal id answers. Nothing is allocated or changed, so concurrent calls need no lock.
 */
#include "quelt/rm/common_errors.h"

#include <iterator>

namespace {

// One row of the table; text is a string literal, so it lives as long as the program and a caller
// must not free it.
struct CommonError {
  int32_t id;
  int32_t msg_num;
  const char* text;
};

// Message numbers are the low 16 bits of the id; texts carry no arguments,
// so an error built from them never reads an argument list.
constexpr CommonError kCommonErrors[] = {
    {0x10001, 1, "2640-101 The resource manager could not process the request.\n"},
    {0x10002, 2, "2640-102 Not enough memory to process the request.\n"},
    {0x10003, 3, "2640-103 The request is not valid for this resource class.\n"},
    {0x10004, 4, "2640-104 The resource class is not supported by this resource manager.\n"},
    {0x10005, 5, "2640-105 The attribute is read-only and cannot be changed.\n"},
    {0x10006, 6, "2640-106 The attribute identifier is not defined for the resource class.\n"},
    {0x10007, 7, "2640-107 The resource class name is not recognized.\n"},
    {0x10008, 8, "2640-108 The resource handle does not identify a resource.\n"},
    {0x10009, 9,
     "2640-109 The request was interrupted because the resource manager is stopping.\n"},
    {0x1000a, 10, "2640-110 The selection string is not valid.\n"},
    {0x1000b, 11, "2640-111 A required attribute was not specified.\n"},
    {0x1000c, 12, "2640-112 The attribute cannot be specified when defining a resource.\n"},
    {0x1000d, 13, "2640-113 The attribute appears more than once in the request.\n"},
    {0x1000e, 14, "2640-114 The action is not defined for the resource class.\n"},
    {0x1000f, 15, "2640-115 The action input is not valid.\n"},
    {0x10010, 16, "2640-116 The operation is not supported for this resource class.\n"},
    {0x10011, 17, "2640-117 The registry could not be accessed.\n"},
    {0x10012, 18, "2640-118 The resource is locked by another request.\n"},
    {0x10013, 19, "2640-119 The resource manager is not connected to the Noxel subsystem.\n"},
    {0x10014, 20,
     "2640-120 The data type of the value differs from the data type of the attribute.\n"},
    {0x10015, 21, "2640-121 The attribute is not defined for the variety of the resource.\n"},
};

}  // namespace

// Returns 0 when the id is known and 1 when it is not. For 0x1000a it gives set 1, message number
// 10 and the 2640-110 text. The whole id has to match: a bare 10 is not found. On a miss the
// outputs keep what the caller put in them.
extern "C" int rm_get_common_error(int32_t error_id, const char** catalog, int32_t* set,
                                   int32_t* msg_num, const char** default_text) {
  for (const CommonError& entry : kCommonErrors) {
    if (entry.id != error_id) continue;
    // Each output is optional; a null pointer skips that part alone.
    if (catalog) *catalog = RM_COMMON_CATALOG;
    if (set) *set = 1;
    if (msg_num) *msg_num = entry.msg_num;
    if (default_text) *default_text = entry.text;
    return 0;
  }
  return 1;
}
