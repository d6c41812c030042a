// Trace facility: components with numbered categories, levels set by trace
// specifications, numbered trace points with values, printf-style text
// records and error records. All records of a process go to one trace file
// under the state root; a record is written only when its category's level is
// not 0.
//
// A trace specification is a comma-separated list of
// "component:category=level" items; "*" matches any component or category,
// and later items override earlier ones, e.g.
// "*:Errors=255,_RMF:Info=2,_TKD:Info=1". Levels are 0 to 255; a category
// that no item names has level 0.
//
// A line of the trace file is "<time> [<thread id>] <component>:<category> "
// and then "point <n>" and the values in hex for a trace point, the text for
// a text record, or "error in <function> at <file>:<line>: id 0x<id> msg <n>:
// <message>" for an error record. A record's text is cut to
// kMostTraceTextBytes, so outside text cannot make a record without bound.
//
// The trace file has mode 0600 whatever the umask. With a size limit set, a
// file that would grow past it becomes "<file>.1" and a new one is started.
// A record that cannot be written (a full disk, the process's file-size
// limit) is lost, never half written; the first failure of a run of failures
// is said once on standard error, and lastWriteError() tells it.
#ifndef QUELT_TR_TRACE_H
#define QUELT_TR_TRACE_H

#include <stdarg.h>
#include <stdint.h>

#include "quelt/cu/error.h"

#ifdef __cplusplus
#include <initializer_list>
#include <string>
#include <vector>

extern "C" {
#endif

typedef struct tr_category {
  int number;
  const char* name;
} tr_category_t;

/* Writes a formatted text record under the component of that name (in its
 * first category). Returns 0, or 1 when the component does not exist. */
int tr_record_vfmt_string_1(const char* component_name, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
/* Writes an error record for the category with that trace id. Returns 0, or 1
 * when the trace id is unknown. */
int tr_ms_record_error_1(uint32_t trace_id, const char* function, const char* file, int line,
                         const cu_error_t* err);

/* The C face of components, for libraries that keep their detail levels in
 * bytes of their own and test them before they trace.
 *
 * Registers the component of that name (made with the categories, or the
 * existing one) and from then on keeps levels[i] equal to the level of
 * categories[i], 0 to 255, as trace specifications change, until the
 * component is unregistered. Returns 0, or 1 for a null or empty name, no
 * categories or level bytes, or categories that cannot make a component. */
int tr_register_component_1(const char* name, const tr_category_t* categories, int count,
                            unsigned char* levels);
/* Stops keeping the registered level bytes (they become 0). Returns 0, or 1
 * when the component has no registered level bytes. */
int tr_unregister_component_1(const char* name);
/* A numbered trace point in the category (by number) of the component.
 * Returns 0, or 1 when the component or the category does not exist. */
int tr_record_id_1(const char* name, int category, uint32_t id);
/* A numbered trace point with count data items, each passed as two
 * arguments: const void* data, uint32_t length. An item of 4 bytes is
 * written as a number in hex, any other item as its bytes in hex. */
int tr_record_data_1(const char* name, int category, uint32_t id, int count, ...);
/* A numbered trace point with count strings (const char*), written quoted. */
int tr_record_strings_1(const char* name, int category, uint32_t id, int count, ...);

#ifdef __cplusplus
}

namespace quelt_base {

constexpr size_t kMostTraceTextBytes = 4096;

class CTraceComponent {
 public:
  // Levels start from the active specification. Throws std::invalid_argument
  // for an empty name, no categories, a category without a name, or two
  // categories of one number. CTraceManager::newComponent makes the
  // components that tr_* calls and setTraceSpec reach.
  CTraceComponent(const std::string& name, std::vector<tr_category_t> categories);
  CTraceComponent(const CTraceComponent&) = delete;
  CTraceComponent& operator=(const CTraceComponent&) = delete;

  const std::string& getName() const { return name_; }
  int getCategoryCount() const { return static_cast<int>(categories_.size()); }
  // Number of the category at a position (0-based, in the order given); -1
  // when out of range.
  int getCategoryNumber(int index) const;
  const char* getCategoryName(int category) const;
  // Current level of a category (by its number); 0 when off or unknown.
  int getCategoryLevel(int category) const;
  void setCategoryLevel(int category, int level);
  // Process-unique id of a category, for tr_ms_record_error_1.
  uint32_t getCategoryTraceId(int category) const;

  // A numbered trace point, optionally with values.
  void recordId(int category, uint32_t point);
  void recordData(int category, uint32_t point, std::initializer_list<uint64_t> values);
  // A record of a text made by the caller (written as it stands, bounded).
  void recordBody(int category, const std::string& body);
  // A printf-style text record.
  void recordString(int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void recordVfmt(int category, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  // An error record: function, source position and the error's id and text.
  void recordError(int category, const char* function, const char* file, int line,
                   const cu_error_t* err);

 private:
  struct Category {
    int number;
    std::string name;
    uint32_t trace_id;
    int level;  // read and written atomically
  };
  const Category* find(int category) const;
  Category* find(int category);
  // Stores a level, and into the registered level bytes when there are some.
  void storeLevel(Category& category, int level);

  std::string name_;
  std::vector<Category> categories_;
  // Level bytes of a C registration (tr_register_component_1), one per
  // category in order; read and written atomically.
  unsigned char* level_bytes_ = nullptr;
  friend class CTraceManager;
  friend int ::tr_register_component_1(const char*, const tr_category_t*, int, unsigned char*);
  friend int ::tr_unregister_component_1(const char*);
};

// The process's trace facility.
class CTraceManager {
 public:
  // Creates the component, or returns the existing one of that name. Returns
  // nullptr for a null or empty name or no categories.
  static CTraceComponent* newComponent(const char* name, const tr_category_t* categories,
                                       int count);
  static CTraceComponent* findComponent(const char* name);
  // Replaces the active specification and applies it to every component,
  // present and future. Throws std::invalid_argument for a malformed one.
  static void setTraceSpec(const std::string& spec);
  static std::string getTraceSpec();
  // Directs the records to this file (created with its directories when the
  // next record is written). Until called, or after a call with "", records go
  // to "/var/qz/log/trace/<program>.trace" under the root as it is at the time
  // of each record.
  static void setTraceFile(const std::string& path);
  static std::string getTraceFile();
  // Rotates the trace file at this many bytes; 0 for no limit (the default).
  static void setTraceFileLimit(size_t bytes);
  static size_t getTraceFileLimit();
  // The errno value of the last record that could not be written; 0 when
  // the last record was written.
  static int lastWriteError();
  // Records are written unbuffered, line by line; flush also asks the kernel
  // to put them on the disk.
  static void flush();
};

// Parses a specification into (component, category, level) items.
// Throws std::invalid_argument when malformed.
struct TraceSpecItem {
  std::string component;
  std::string category;
  int level;
};
std::vector<TraceSpecItem> parseTraceSpec(const std::string& spec);

}  // namespace quelt_base
#endif

#endif
