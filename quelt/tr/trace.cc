/*
 * Keeps the trace components of the process and writes their records to one file. A component
 * holds numbered categories, each with a level set by the specification or by setCategoryLevel; a
 * record goes out when its category's level is above 0. Both the class methods and the C entry
 * points end in writeRecord. One mutex guards the registry and specification, another the file,
 * and no function here holds both; levels are read without a lock through atomics. Registered
 * components are never removed, so a pointer to one outlives the lock under which it was found.
 */
#include "quelt/tr/trace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"

namespace quelt_base {

namespace {

// Levels are also kept as single bytes in a caller's array, so they must fit an unsigned char.
constexpr int kMaxLevel = 255;

// The trace facility of the process: the one global the platform allows.
struct TraceState {
  // Guards components, by_trace_id and spec.
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<CTraceComponent>> components;
  std::unordered_map<uint32_t, std::pair<CTraceComponent*, int>> by_trace_id;
  std::vector<TraceSpecItem> spec;
  // Starts at 1 because getCategoryTraceId returns 0 for an unknown category.
  std::atomic<uint32_t> next_trace_id{1};

  // Guards the file: one record is written at a time.
  std::mutex file_mutex;
  std::string chosen_file;  // "" for the default file
  quelt_cu::RecordFile file;
  // The error of the latest record, or 0 if that record was written.
  int last_write_error = 0;
  size_t file_limit = 0;
};

// Never destroyed, so threads that trace while the process exits find it whole.
TraceState& state() {
  static TraceState* const instance = new TraceState;
  return *instance;
}

std::string defaultTraceFile() {
  return quelt_cu::rootPath(std::string("/var/qz/log/trace/") + program_invocation_short_name +
                            ".trace");
}

bool matches(const std::string& pattern, const std::string& name) {
  return pattern == "*" || pattern == name;
}

// The level the specification gives a category: the last item that names it.
int levelFor(const std::vector<TraceSpecItem>& spec, const std::string& component,
             const std::string& category) {
  int level = 0;
  // Later items override earlier ones, so a general item belongs first: "*:*=1,net:*=0" gives 0 to
  // the categories of net and 1 to the others. A category that nothing names gets 0.
  for (const TraceSpecItem& item : spec)
    if (matches(item.component, component) && matches(item.category, category)) level = item.level;
  return level;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A component or category name in a specification: "*" or a name without
// blanks, separators or wildcards.
bool validSpecName(std::string_view name) {
  if (name == "*") return true;
  if (name.empty()) return false;
  for (char c : name)
    if (c == ' ' || c == '\t' || c == ':' || c == '=' || c == ',' || c == '*') return false;
  return true;
}

TraceSpecItem parseSpecItem(std::string_view item) {
  auto fail = [&item]() {
    return std::invalid_argument("malformed trace specification item \"" + std::string(item) +
                                 "\"");
  };
  size_t colon = item.find(':');
  size_t equals = item.find('=');
  if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon)
    throw fail();
  std::string_view component = item.substr(0, colon);
  std::string_view category = item.substr(colon + 1, equals - colon - 1);
  std::string_view level_text = item.substr(equals + 1);
  // The split is at the first colon, and names cannot hold separators, so "a:b:c=1" fails here
  // with the category "b:c".
  if (!validSpecName(component) || !validSpecName(category) || level_text.empty()) throw fail();
  int level = 0;
  for (char c : level_text) {
    if (c < '0' || c > '9') throw fail();
    level = level * 10 + (c - '0');
    // Checked after each digit, so a long run of digits is refused before level can overflow: it
    // never goes above 2559.
    if (level > kMaxLevel) throw fail();
  }
  return TraceSpecItem{std::string(component), std::string(category), level};
}

std::string formatV(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on its own copy and args stays
  // usable for the caller.
  va_copy(copy, args);
  // The first pass only measures: "id %d" with 42 needs 5 bytes. The count leaves out the final
  // null, which the second pass writes into the terminator slot of the string.
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return std::string();
  std::string text(static_cast<size_t>(needed), '\0');
  va_copy(copy, args);
  vsnprintf(text.data(), text.size() + 1, format, copy);
  va_end(copy);
  return text;
}

void writeRecord(const std::string& component, const std::string& category, std::string_view body) {
  thread_local const pid_t thread_id = gettid();
  // The line is built before the lock is taken, so threads wait for each other only for the file
  // work.
  std::string line = quelt_cu::recordTimestamp() + " [" + std::to_string(thread_id) + "] " +
                     component + ":" + category + " " +
                     quelt_cu::oneLine(quelt_cu::boundedText(body, kMostTraceTextBytes)) + "\n";
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  // The default file follows the root, which tests change between cases.
  std::string path = s.chosen_file.empty() ? defaultTraceFile() : s.chosen_file;
  int error = 0;
  // A file that cannot be opened loses this record; the next one tries again.
  if (!s.file.isOpen() || s.file.path() != path) error = s.file.open(path);
  if (error == 0) error = s.file.append(line);
  // Complains on stderr only when the previous record went through, so a lasting failure is
  // reported once and not for each record.
  if (error != 0 && s.last_write_error == 0)
    fprintf(stderr, "%s: cannot write the trace file %s: %s\n", program_invocation_short_name,
            path.c_str(), strerror(error));
  s.last_write_error = error;
}

}  // namespace

std::vector<TraceSpecItem> parseTraceSpec(const std::string& spec) {
  std::vector<TraceSpecItem> items;
  std::string_view rest = trimBlanks(spec);
  if (rest.empty()) return items;
  for (;;) {
    size_t comma = rest.find(',');
    // With no comma left, substr takes the whole rest. An empty item, as after a trailing comma,
    // is malformed and throws.
    items.push_back(parseSpecItem(trimBlanks(rest.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

// Throws std::invalid_argument for a missing name, an empty category list or a repeated number.
// Takes the registry mutex itself, so it must not be run with that mutex held.
CTraceComponent::CTraceComponent(const std::string& name, std::vector<tr_category_t> categories)
    : name_(name) {
  if (name.empty()) throw std::invalid_argument("trace component without a name");
  if (categories.empty())
    throw std::invalid_argument("trace component " + name + " without categories");
  TraceState& s = state();
  for (const tr_category_t& category : categories) {
    if (!category.name || !*category.name)
      throw std::invalid_argument("trace category without a name in " + name);
    if (find(category.number))
      throw std::invalid_argument("two trace categories numbered " +
                                  std::to_string(category.number) + " in " + name);
    categories_.push_back(
        Category{category.number, category.name, s.next_trace_id.fetch_add(1), 0});
  }
  std::lock_guard<std::mutex> guard(s.mutex);
  for (Category& category : categories_) category.level = levelFor(s.spec, name_, category.name);
}

const CTraceComponent::Category* CTraceComponent::find(int category) const {
  for (const Category& c : categories_)
    if (c.number == category) return &c;
  return nullptr;
}

CTraceComponent::Category* CTraceComponent::find(int category) {
  for (Category& c : categories_)
    if (c.number == category) return &c;
  return nullptr;
}

int CTraceComponent::getCategoryNumber(int index) const {
  if (index < 0 || index >= getCategoryCount()) return -1;
  return categories_[index].number;
}

const char* CTraceComponent::getCategoryName(int category) const {
  const Category* c = find(category);
  return c ? c->name.c_str() : nullptr;
}

int CTraceComponent::getCategoryLevel(int category) const {
  const Category* c = find(category);
  // An unknown category reads as level 0. The record methods rely on this: they return on level 0,
  // so their later find() cannot give null.
  return c ? __atomic_load_n(&c->level, __ATOMIC_RELAXED) : 0;
}

// Levels outside 0 to 255 are clamped: 300 becomes 255. The specification text is not changed, and
// for a registered component the next setTraceSpec overwrites the level set here.
void CTraceComponent::setCategoryLevel(int category, int level) {
  Category* c = find(category);
  if (!c) return;
  if (level < 0) level = 0;
  if (level > kMaxLevel) level = kMaxLevel;
  storeLevel(*c, level);
}

void CTraceComponent::storeLevel(Category& category, int level) {
  __atomic_store_n(&category.level, level, __ATOMIC_RELAXED);
  unsigned char* bytes = __atomic_load_n(&level_bytes_, __ATOMIC_ACQUIRE);
  // The byte's index is the category's position, so category must be an element of categories_ and
  // not a copy.
  if (bytes)
    __atomic_store_n(&bytes[&category - categories_.data()], static_cast<unsigned char>(level),
                     __ATOMIC_RELAXED);
}

uint32_t CTraceComponent::getCategoryTraceId(int category) const {
  const Category* c = find(category);
  return c ? c->trace_id : 0;
}

void CTraceComponent::recordId(int category, uint32_t point) {
  recordData(category, point, {});
}

void CTraceComponent::recordData(int category, uint32_t point,
                                 std::initializer_list<uint64_t> values) {
  // Leaves before any text is built, so a category that is off costs little more than a lookup.
  if (getCategoryLevel(category) == 0) return;
  std::string body = "point " + std::to_string(point);
  for (uint64_t value : values) {
    char hex[24];
    snprintf(hex, sizeof hex, " 0x%llx", static_cast<unsigned long long>(value));
    body += hex;
  }
  writeRecord(name_, find(category)->name, body);
}

void CTraceComponent::recordBody(int category, const std::string& body) {
  if (getCategoryLevel(category) == 0) return;
  writeRecord(name_, find(category)->name, body);
}

void CTraceComponent::recordString(int category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  recordVfmt(category, format, args);
  va_end(args);
}

void CTraceComponent::recordVfmt(int category, const char* format, va_list args) {
  if (getCategoryLevel(category) == 0 || !format) return;
  writeRecord(name_, find(category)->name, formatV(format, args));
}

void CTraceComponent::recordError(int category, const char* function, const char* file, int line,
                                  const cu_error_t* err) {
  if (getCategoryLevel(category) == 0) return;
  std::string body = std::string("error in ") + (function ? function : "?") + " at " +
                     (file ? file : "?") + ":" + std::to_string(line) + ": ";
  if (!err) {
    body += "no error object";
  } else {
    char id[16];
    snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(cu_error_id(err)));
    body += std::string("id ") + id + " msg " + std::to_string(cu_error_msg_num(err)) + ": " +
            quelt_cu::errorMessage(err);
  }
  writeRecord(name_, find(category)->name, body);
}

CTraceComponent* CTraceManager::newComponent(const char* name, const tr_category_t* categories,
                                             int count) {
  if (!name || !*name || !categories || count <= 0) return nullptr;
  TraceState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    auto found = s.components.find(name);
    // A known name returns the existing component, and the categories passed this time are
    // ignored.
    if (found != s.components.end()) return found->second.get();
  }
  std::unique_ptr<CTraceComponent> made;
  try {
    // Made outside the lock because the constructor locks the same mutex, which is not recursive.
    made = std::make_unique<CTraceComponent>(
        name, std::vector<tr_category_t>(categories, categories + count));
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(s.mutex);
  // Another thread may have made it meanwhile; the first one stays.
  auto [slot, inserted] = s.components.emplace(name, std::move(made));
  if (!inserted) return slot->second.get();
  CTraceComponent* component = slot->second.get();
  // The specification may have changed since the constructor read it.
  for (CTraceComponent::Category& category : component->categories_) {
    component->storeLevel(category, levelFor(s.spec, component->name_, category.name));
    // Ids are entered only for the component that stays; those of a discarded duplicate lead
    // nowhere.
    s.by_trace_id[category.trace_id] = {component, category.number};
  }
  return component;
}

CTraceComponent* CTraceManager::findComponent(const char* name) {
  if (!name) return nullptr;
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto found = s.components.find(name);
  return found == s.components.end() ? nullptr : found->second.get();
}

void CTraceManager::setTraceSpec(const std::string& spec) {
  // Parsed before anything changes, so a malformed specification throws and leaves the old one in
  // force.
  std::vector<TraceSpecItem> items = parseTraceSpec(spec);
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.spec = std::move(items);
  // Levels are worked out anew for each registered component, so a category that the new
  // specification does not name drops to 0.
  for (auto& [name, component] : s.components)
    for (CTraceComponent::Category& category : component->categories_)
      component->storeLevel(category, levelFor(s.spec, name, category.name));
}

std::string CTraceManager::getTraceSpec() {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  std::string text;
  // Items come back in their order, which matters as later ones win; the text can be given to
  // setTraceSpec again.
  for (const TraceSpecItem& item : s.spec) {
    if (!text.empty()) text += ",";
    text += item.component + ":" + item.category + "=" + std::to_string(item.level);
  }
  return text;
}

void CTraceManager::setTraceFile(const std::string& path) {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  s.chosen_file = path;
  // Closing makes the next record open the new path, so a bad path shows up at that record and not
  // here. An empty path selects the default file.
  s.file.close();
}

std::string CTraceManager::getTraceFile() {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  return s.chosen_file.empty() ? defaultTraceFile() : s.chosen_file;
}

void CTraceManager::setTraceFileLimit(size_t bytes) {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  s.file_limit = bytes;
  s.file.setSizeLimit(bytes);
}

size_t CTraceManager::getTraceFileLimit() {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  return s.file_limit;
}

int CTraceManager::lastWriteError() {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  return s.last_write_error;
}

void CTraceManager::flush() {
  TraceState& s = state();
  std::lock_guard<std::mutex> guard(s.file_mutex);
  s.file.sync();
}

}  // namespace quelt_base

extern "C" int tr_record_vfmt_string_1(const char* component_name, const char* format,
                                       va_list args) {
  quelt_base::CTraceComponent* component = quelt_base::CTraceManager::findComponent(component_name);
  if (!component) return 1;
  // The call names no category, so the component's first one is used. The result is 0 even when
  // its level is 0 and nothing is written.
  component->recordVfmt(component->getCategoryNumber(0), format, args);
  return 0;
}

extern "C" int tr_ms_record_error_1(uint32_t trace_id, const char* function, const char* file,
                                    int line, const cu_error_t* err) {
  std::pair<quelt_base::CTraceComponent*, int> target;
  {
    quelt_base::TraceState& s = quelt_base::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto found = s.by_trace_id.find(trace_id);
    if (found == s.by_trace_id.end()) return 1;
    // Copied out so that the registry lock is released before recordError formats and writes the
    // record.
    target = found->second;
  }
  target.first->recordError(target.second, function, file, line, err);
  return 0;
}

namespace {

// The component of a C call, with the category it names; null when either
// is unknown.
quelt_base::CTraceComponent* componentWithCategory(const char* name, int category) {
  quelt_base::CTraceComponent* component = quelt_base::CTraceManager::findComponent(name);
  return component && component->getCategoryName(category) ? component : nullptr;
}

}  // namespace

// The levels array must have room for count bytes and stay valid while registered: storeLevel
// keeps writing to it, so the caller can test a category's level by reading a byte.
extern "C" int tr_register_component_1(const char* name, const tr_category_t* categories, int count,
                                       unsigned char* levels) {
  if (!levels) return 1;
  quelt_base::CTraceComponent* component =
      quelt_base::CTraceManager::newComponent(name, categories, count);
  // newComponent may return an earlier component of this name with another number of categories,
  // whose positions would not fit the array.
  if (!component || component->getCategoryCount() != count) return 1;
  quelt_base::TraceState& s = quelt_base::state();
  // Holding the lock across the copy and the publishing keeps setTraceSpec from changing a level
  // between the two, which would leave an old byte.
  std::lock_guard<std::mutex> guard(s.mutex);
  for (int i = 0; i < count; ++i)
    __atomic_store_n(&levels[i], static_cast<unsigned char>(component->categories_[i].level),
                     __ATOMIC_RELAXED);
  __atomic_store_n(&component->level_bytes_, levels, __ATOMIC_RELEASE);
  return 0;
}

extern "C" int tr_unregister_component_1(const char* name) {
  quelt_base::CTraceComponent* component = quelt_base::CTraceManager::findComponent(name);
  if (!component) return 1;
  quelt_base::TraceState& s = quelt_base::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // The exchange lets one caller take the array; a second call finds null and returns 1. The
  // component itself stays registered.
  unsigned char* levels = __atomic_exchange_n(&component->level_bytes_, nullptr, __ATOMIC_ACQ_REL);
  if (!levels) return 1;
  for (int i = 0; i < component->getCategoryCount(); ++i)
    __atomic_store_n(&levels[i], static_cast<unsigned char>(0), __ATOMIC_RELAXED);
  return 0;
}

extern "C" int tr_record_id_1(const char* name, int category, uint32_t id) {
  quelt_base::CTraceComponent* component = componentWithCategory(name, category);
  if (!component) return 1;
  component->recordId(category, id);
  return 0;
}

namespace {

// A numbered trace point with count items, each read from args and added to
// the record's text by add_item (until the text reaches its bound).
template <typename AddItem>
int recordItems(const char* name, int category, uint32_t id, int count, va_list* args,
                AddItem add_item) {
  quelt_base::CTraceComponent* component = componentWithCategory(name, category);
  if (!component) return 1;
  // A category that is off counts as success, and its arguments are left unread.
  if (component->getCategoryLevel(category) == 0) return 0;
  std::string body = "point " + std::to_string(id);
  // The bound is tested between items, so a long string may pass it; writeRecord cuts the text.
  // The list is passed by pointer so that each item continues where the last one stopped.
  for (int i = 0; i < count && body.size() < quelt_base::kMostTraceTextBytes; ++i)
    add_item(args, &body);
  component->recordBody(category, body);
  return 0;
}

// A data item (pointer, length): a 4-byte item as a number, others as bytes.
void addDataItem(va_list* args, std::string* body) {
  const unsigned char* data = va_arg(*args, const unsigned char*);
  // Both arguments are read before any test, so the list stays in step even when data is null.
  const uint32_t length = va_arg(*args, uint32_t);
  char hex[16];
  if (data && length == 4) {
    uint32_t value;
    // Copied since data may not be aligned for a uint32_t. The number is in the host's byte order:
    // 2a 00 00 00 gives 0x2a on a little-endian machine.
    memcpy(&value, data, sizeof value);
    snprintf(hex, sizeof hex, " 0x%x", value);
    *body += hex;
    return;
  }
  *body += ' ';
  for (uint32_t j = 0; data && j < length && body->size() < quelt_base::kMostTraceTextBytes; ++j) {
    snprintf(hex, sizeof hex, "%02x", data[j]);
    *body += hex;
  }
}

void addStringItem(va_list* args, std::string* body) {
  const char* text = va_arg(*args, const char*);
  *body += std::string(" \"") + (text ? text : "(null)") + "\"";
}

}  // namespace

// Expects count pairs of a pointer and a 32-bit length; fewer would make va_arg read arguments
// that were not passed.
extern "C" int tr_record_data_1(const char* name, int category, uint32_t id, int count, ...) {
  va_list args;
  va_start(args, count);
  const int rc = recordItems(name, category, id, count, &args, addDataItem);
  va_end(args);
  return rc;
}

// Expects count C strings, each null or ended by a null character, as no length is passed.
extern "C" int tr_record_strings_1(const char* name, int category, uint32_t id, int count, ...) {
  va_list args;
  va_start(args, count);
  const int rc = recordItems(name, category, id, count, &args, addStringItem);
  va_end(args);
  return rc;
}
