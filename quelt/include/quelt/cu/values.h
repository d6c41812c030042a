// Platform value types: the 8-byte value union, arrays, structured data,
// resource handles, binaries, and the data-type table.
//
// Pointer-typed values (strings, binaries, handles, arrays, structured data)
// are single heap blocks from malloc; cu_free_value releases what
// cu_copy_value made.
#ifndef QUELT_CU_VALUES_H
#define QUELT_CU_VALUES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qz_data_type {
  QZ_UNKNOWN = 0,
  QZ_NONE = 1,
  QZ_INT32 = 2,
  QZ_UINT32 = 3,
  QZ_INT64 = 4,
  QZ_UINT64 = 5,
  QZ_FLOAT32 = 6,
  QZ_FLOAT64 = 7,
  QZ_CHAR_PTR = 8,
  QZ_BINARY_PTR = 9,
  QZ_RSRC_HANDLE_PTR = 10,
  QZ_SD_PTR = 11,
  /* 12 is unused; array codes are the element code + 11. */
  QZ_INT32_ARRAY = 13,
  QZ_UINT32_ARRAY = 14,
  QZ_INT64_ARRAY = 15,
  QZ_UINT64_ARRAY = 16,
  QZ_FLOAT32_ARRAY = 17,
  QZ_FLOAT64_ARRAY = 18,
  QZ_CHAR_PTR_ARRAY = 19,
  QZ_BINARY_PTR_ARRAY = 20,
  QZ_RSRC_HANDLE_PTR_ARRAY = 21,
  QZ_SD_PTR_ARRAY = 22,
  QZ_DATA_TYPE_COUNT = 23
} qz_data_type_t;

typedef struct qz_resource_handle {
  uint32_t header;   /* 1 for a valid handle, 0 for the null handle */
  uint32_t class_id; /* hash of the class name */
  uint64_t node_id;  /* node that made the handle */
  uint64_t serial;   /* unique per node and class */
  uint64_t stamp;    /* creation time, microseconds */
} qz_resource_handle_t;

typedef struct qz_binary {
  uint32_t length;
  unsigned char data[1]; /* length bytes follow */
} qz_binary_t;

struct qz_array;
struct qz_structured_data;

typedef union qz_value {
  int32_t val_int32;
  uint32_t val_uint32;
  int64_t val_int64;
  uint64_t val_uint64;
  float val_float32;
  double val_float64;
  char* ptr_char;
  qz_binary_t* ptr_binary;
  qz_resource_handle_t* ptr_rsrc_handle;
  struct qz_structured_data* ptr_sd;
  struct qz_array* ptr_array;
  void* ptr;
} qz_value_t;

typedef struct qz_array {
  uint32_t element_count;
  qz_value_t elements[1]; /* element_count slots follow */
} qz_array_t;

typedef struct qz_sd_element {
  qz_data_type_t data_type;
  qz_value_t value;
} qz_sd_element_t;

typedef struct qz_structured_data {
  uint32_t element_count;
  qz_sd_element_t elements[1]; /* element_count elements follow */
} qz_structured_data_t;

/* One attribute of a request: attribute id, data type and value. */
typedef struct rm_attribute_value {
  int32_t rm_attribute_id;
  qz_data_type_t rm_data_type;
  qz_value_t rm_value;
} rm_attribute_value_t;

/* Monitoring entry of a start-monitoring request: attribute id first. */
typedef struct rm_monitoring_data {
  int32_t rm_attribute_id;
  uint32_t rm_reserved;
} rm_monitoring_data_t;

/* Data-type table flags. */
#define CU_DTC_VALID 0x01u
#define CU_DTC_ARRAY 0x02u
#define CU_DTC_POINTER 0x04u /* the value holds a pointer that its owner frees */
#define CU_DTC_NUMERIC 0x08u

typedef struct cu_dtc_entry {
  const char* name;
  uint32_t flags;
  qz_data_type_t element_type; /* for arrays: the element type; else the type itself */
} cu_dtc_entry_t;

/* The data-type table, indexed by qz_data_type_t; QZ_DATA_TYPE_COUNT entries. */
extern const cu_dtc_entry_t cu_dtc_table_1[QZ_DATA_TYPE_COUNT];

/* 1 when the code is a known data type (QZ_NONE included). */
int cu_dtc_valid(int data_type);
/* Flags of a data type, 0 for an unknown code. */
uint32_t cu_dtc_flags(int data_type);
/* Element type of an array type, QZ_UNKNOWN for a non-array. */
qz_data_type_t cu_dtc_element_type(int data_type);
/* Array type of an element type, QZ_UNKNOWN when there is none. */
qz_data_type_t cu_dtc_array_type(int element_type);

/* Allocators. Each returns NULL when memory runs out. A NULL text or source
 * gives an empty string or a zeroed handle. */
char* cu_new_string(const char* text);
qz_binary_t* cu_new_binary(const void* bytes, uint32_t length);
qz_resource_handle_t* cu_new_handle(const qz_resource_handle_t* source);
/* An array of count zeroed slots; the caller fills the slots and owns what they point to. */
qz_array_t* cu_new_array(uint32_t count);
/* A structured data of count elements, each typed QZ_NONE with a zero value. */
qz_structured_data_t* cu_new_sd(uint32_t count);

/* Deep copy of a value of the given type into *out. Returns 0, or 1 when
 * memory runs out or the type is unknown (then *out is zero). */
int cu_copy_value(qz_data_type_t type, const qz_value_t* in, qz_value_t* out);
/* Frees what a value of the given type points to, deeply, and zeroes it. */
void cu_free_value(qz_data_type_t type, qz_value_t* value);

/* Deep equality of two values of the same type; 1 equal, 0 not. */
int cu_value_equal(qz_data_type_t type, const qz_value_t* a, const qz_value_t* b);

/* Resource handles. */
int cu_handle_equal(const qz_resource_handle_t* a, const qz_resource_handle_t* b);
int cu_handle_is_null(const qz_resource_handle_t* h);
/* The platform's invalid resource handle (the null handle), for requests
 * whose input has a handle slot that names no resource. */
extern const qz_resource_handle_t* const cu_ptr_invld_rsrc_hndl_1;
/* Text form "0xHHHHHHHH 0xHHHHHHHH 0xHHHHHHHHHHHHHHHH 0xHHHHHHHHHHHHHHHH 0xHHHHHHHHHHHHHHHH";
 * buffer of at least CU_HANDLE_TEXT_SIZE bytes. */
#define CU_HANDLE_TEXT_SIZE 96
void cu_handle_to_text(const qz_resource_handle_t* h, char* buffer);
/* Parses the text form; 0 on success, 1 on malformed text. */
int cu_handle_from_text(const char* text, qz_resource_handle_t* h);
/* The class_id that the handles of a class carry: a 32-bit hash of its name. */
uint32_t cu_class_id_1(const char* class_name);

#ifdef __cplusplus
}
#endif

#endif
