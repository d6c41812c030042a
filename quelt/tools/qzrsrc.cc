// qzrsrc: the command-line client of the resource classes a Noxel daemon
// serves, and of the daemon's own node tables, status messages and control.
// Exit status: 0 done, 1 the request failed (the error's message is printed
// on standard error), 2 a usage error. --json and --host may come before or
// after the subcommand; under --json an error is one JSON object on standard
// error. A set or undefine that matches nothing says so and exits 0.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "class_description.h"
#include "command_line.h"
#include "domain_commands.h"
#include "name_hints.h"
#include "quelt/cu/error.h"
#include "quelt/link/message.h"
#include "quelt/mc/mc.h"
#include "quelt/mc/session.h"
#include "selection_check.h"
#include "value_meanings.h"
#include "value_text.h"
#include "value_typed_text.h"

namespace {

using nlohmann::json;
using quelt_link::Map;
using quelt_link::Value;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A request that failed or was answered with an error: its message, and
// what the client found beside it (fields of the JSON error object).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  CommandError(const std::string& message, nlohmann::json details)
      : std::runtime_error(message), details_(std::move(details)) {}
  const nlohmann::json& details() const { return details_; }

 private:
  nlohmann::json details_ = nlohmann::json::object();
};

// A usage error found after parsing (bad ATTR=VALUE and the like).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// CLI11 fills this during the parse and the stored commands hold it by reference, so its values
// count from the moment run is called, wherever on the line the options stood.
struct Options {
  std::string host;
  bool json_output = false;
  // The session to --host's daemon proves nothing and checks nothing.
  bool unauthenticated = false;
};

// Asks the library for the error behind a failed call. ErrorPtr takes over the raw object at once,
// so it is released even if building the text throws; the number rc appears only when the error
// has no message text.
std::string lastErrorText(int rc) {
  cu_error_t* raw = nullptr;
  cu_get_error_1(&raw);
  quelt_cu::ErrorPtr err(raw);
  std::string text = quelt_cu::errorMessage(err.get());
  return text.empty() ? "client interface error " + std::to_string(rc) : text;
}

// Covers failure of the call itself; checkAnswer covers an error inside a response that did
// arrive. Callers use them in that order, because the response may be read only after the call has
// succeeded.
void check(int rc) {
  if (rc != MC_OK) throw CommandError(lastErrorText(rc));
}

void checkAnswer(const mc_error_t& error) {
  // A null message becomes an empty one, since a std::string cannot be built from null.
  if (error.mc_errnum != 0) throw CommandError(error.mc_error_msg ? error.mc_error_msg : "");
}

// Owns one response (or response array) of the client interface.
template <typename T>
class Response {
 public:
  Response() = default;
  // The whole array is released through the one pointer, so anything kept past this object's life
  // has to be copied out first, as enumerate does with the handles.
  ~Response() { mc_free_response_1(items_); }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Handed to a client call to fill. Use one Response per call: a second fill would overwrite
  // items_ and lose the pointer to the first response. The per-resource queries and operations
  // therefore declare theirs inside the loop or lambda.
  T** out() { return &items_; }
  T* operator->() const { return items_; }
  T& operator[](size_t i) const { return items_[i]; }
  explicit operator bool() const { return items_ != nullptr; }

 private:
  T* items_ = nullptr;
};

std::string handleText(const qz_resource_handle_t& handle) {
  char text[CU_HANDLE_TEXT_SIZE] = {};
  cu_handle_to_text(&handle, text);
  return text;
}

// One session for the command; ended when the command is done.
class Client {
 public:
  explicit Client(const Options& options) {
    // The contact borrows the host string from options. An empty host passes no contact at all,
    // which selects this node's daemon, and the unauthenticated flag counts only together with a
    // host.
    mc_contact_t contact{0, 0, options.host.c_str()};
    bool remote = !options.host.empty();
    mc_session_opts_t session_options = MC_SESSION_OPTS_LOCAL_SCOPE;
    if (remote && options.unauthenticated) session_options |= MC_SESSION_OPTS_UNAUTHENTICATED;
    check(mc_start_session_2(remote ? &contact : nullptr, remote ? 1 : 0, session_options,
                             &session_));
  }
  ~Client() {
    if (session_) mc_end_session_1(session_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  mc_sess_hndl_t handle() const { return session_; }

  // The daemon's own operations: the answers of a request, its error thrown.
  quelt_link::Array daemonRequest(const std::string& class_name, const std::string& op, Map args) {
    // Failure can show at three depths: the session throws, the reply carries error, or one answer
    // carries e. All three become a CommandError here, and the answers are checked before the list
    // is returned, so callers such as classNames and noxelTables read only answers without a set
    // e.
    Value reply;
    try {
      reply = quelt_mc::sessionOf(session_).request(class_name, op, std::move(args));
    } catch (const quelt_mc::SessionError& e) {
      throw CommandError(e.what());
    }
    if (const Value* error = reply.find("error"); error && !error->isNil()) {
      quelt_cu::ErrorPtr object(quelt_link::errorFromValue(*error));
      throw CommandError(quelt_cu::errorMessage(object.get()));
    }
    const Value* answers = reply.find("answers");
    quelt_link::Array list =
        answers && answers->isArray() ? answers->asArray() : quelt_link::Array{};
    for (const Value& answer : list) {
      if (const Value* e = answer.find("e"); e && !e->isNil()) {
        quelt_cu::ErrorPtr object(quelt_link::errorFromValue(*e));
        throw CommandError(quelt_cu::errorMessage(object.get()));
      }
    }
    return list;
  }

  // Joins the handles of all responses into one list: responses with 2 and 3 handles give 5, in
  // that order. An error in one response throws and drops those already gathered, so no command
  // works on part of a selection.
  std::vector<qz_resource_handle_t> enumerate(const std::string& class_name,
                                              const std::string& selection) {
    Response<mc_enumerate_rsp_t> rsp;
    uint32_t count = 0;
    check(mc_enumerate_resources_bp_1(session_, rsp.out(), &count, class_name.c_str(),
                                      selection.c_str()));
    std::vector<qz_resource_handle_t> handles;
    for (uint32_t i = 0; i < count; ++i) {
      checkAnswer(rsp[i].mc_error);
      handles.insert(handles.end(), rsp[i].mc_rsrc_hndls, rsp[i].mc_rsrc_hndls + rsp[i].mc_count);
    }
    return handles;
  }

 private:
  mc_sess_hndl_t session_ = nullptr;
};

// Attribute names and types of a class, by kind.
struct ClassDefinition {
  qzrsrc::ClassDescription description;
  std::map<std::string, qz_data_type_t> persistent_class, dynamic_class, persistent_resource,
      dynamic_resource;
};

std::vector<std::string> classNames(Client& client);

// The class's definition; a class the node does not serve is named with the
// nearest one it does.
ClassDefinition readDefinition(Client& client, const std::string& class_name) {
  ClassDefinition definition;
  quelt_link::Array answers;
  try {
    answers = client.daemonRequest(class_name, "definition", {});
  } catch (const CommandError& refused) {
    // The extra request is made only after a refusal, to tell an unknown class name from a failure
    // of another kind.
    std::vector<std::string> known;
    try {
      known = classNames(client);
    } catch (const CommandError&) {
      // A bare throw here would rethrow the inner failure, so the first one is named.
      throw refused;  // the classes are not to be had either: the first answer stands
    }
    // The class exists, so the refusal has another cause; the inner handler is over and a bare
    // throw rethrows the original. Otherwise the refusal is replaced by one that names the nearest
    // class, or points to list-classes when none is near.
    if (std::find(known.begin(), known.end(), class_name) != known.end()) throw;
    std::string hint = qzrsrc::didYouMean(class_name, known);
    throw CommandError(class_name + " is not a class of this node" +
                       (hint.empty() ? " (qzrsrc list-classes lists them)" : hint));
  }
  for (const Value& answer : answers) {
    if (const Value* d = answer.find("d"))
      definition.description = qzrsrc::descriptionFrom(class_name, *d);
  }
  const qzrsrc::ClassDescription& d = definition.description;
  definition.persistent_class = qzrsrc::typesOf(d.persistent_class);
  definition.dynamic_class = qzrsrc::typesOf(d.dynamic_class);
  definition.persistent_resource = qzrsrc::typesOf(d.persistent_resource);
  definition.dynamic_resource = qzrsrc::typesOf(d.dynamic_resource);
  return definition;
}

// ATTR=VALUE arguments, typed by the class's attributes.
struct AttributeInput {
  std::vector<std::string> names;
  std::vector<quelt_cu::OwnedValue> values;
  // The records point into this object's name strings, and the values remain its property, so it
  // has to outlive every use of the records and must not gain entries in between.
  std::vector<mc_attribute_t> records() const {
    std::vector<mc_attribute_t> out;
    for (size_t i = 0; i < names.size(); ++i)
      out.push_back({names[i].c_str(), values[i].type(), values[i].value()});
    return out;
  }
};

// Turns each argument into a name and a typed value before a request that changes something is
// sent, so one bad argument stops the command with nothing changed.
AttributeInput parseAssignments(const std::vector<std::string>& assignments,
                                const ClassDefinition& definition, qzrsrc::AttributeUse use) {
  // A set on the class looks among the class's persistent attributes; a define and a set on
  // resources look among those of resources. A name that is only dynamic is in neither map and so
  // ends in attributeProblem's message.
  const std::map<std::string, qz_data_type_t>& types = use == qzrsrc::AttributeUse::kSetClass
                                                           ? definition.persistent_class
                                                           : definition.persistent_resource;
  AttributeInput input;
  for (const auto& assignment : assignments) {
    // The first equals sign splits, so later ones belong to the value: A=B==1 gives the name A and
    // the value B==1. With the sign at index 0 there is no name; an empty value, as in A=, goes on
    // to parseValue.
    size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("\"" + assignment + "\" is not ATTR=VALUE");
    std::string name = assignment.substr(0, equals);
    auto it = types.find(name);
    if (it == types.end())
      throw UsageError(qzrsrc::attributeProblem(definition.description, name, use));
    try {
      input.values.push_back(qzrsrc::parseValue(it->second, assignment.substr(equals + 1)));
    } catch (const qzrsrc::ValueSyntaxError& e) {
      throw UsageError(name + ": " + e.what());
    }
    input.names.push_back(name);
  }
  return input;
}

// Prints attribute records as "    name = value" lines (a coded value with
// its meaning beside it) or into a JSON object (the bare value).
void collectAttributes(const std::string& class_name, const mc_attribute_rsp_t& rsp, json& into,
                       std::ostream& out, bool as_json) {
  // An answer that carries an error prints and stores nothing. Exactly one of the two targets is
  // used: into under --json, out otherwise.
  checkAnswer(rsp.mc_error);
  for (uint32_t i = 0; i < rsp.mc_attr_count; ++i) {
    const mc_attribute_t& a = rsp.mc_attrs[i];
    if (as_json)
      into[a.mc_at_name] = qzrsrc::jsonValue(a.mc_at_dtype, a.mc_at_value);
    else
      out << "    " << a.mc_at_name << " = "
          << qzrsrc::formatValueWithMeaning(class_name, a.mc_at_name, a.mc_at_dtype, a.mc_at_value)
          << "\n";
  }
}

// The pointers are good only while the strings in names stay alive and unmoved, so callers keep
// the vector in a variable of their own until the last request that uses them.
std::vector<const char*> pointers(const std::vector<std::string>& names) {
  std::vector<const char*> out;
  for (const auto& n : names) out.push_back(n.c_str());
  return out;
}

// Splits requested names into persistent and dynamic ones (unknown names go
// with the persistent ones so the resource manager names the fault).
void splitNames(const std::vector<std::string>& names,
                const std::map<std::string, qz_data_type_t>& dynamic,
                std::vector<std::string>& persistent_out, std::vector<std::string>& dynamic_out) {
  for (const auto& n : names) (dynamic.count(n) ? dynamic_out : persistent_out).push_back(n);
}

std::vector<std::string> classNames(Client& client) {
  std::vector<std::string> names;
  for (const Value& answer : client.daemonRequest("", "list_classes", {}))
    if (const Value* classes = answer.find("classes"))
      for (const Value& row : classes->asArray()) names.push_back(row.asArray().at(0).asString());
  return names;
}

int listClasses(const Options& options) {
  Client client(options);
  json rows = json::array();
  for (const Value& answer : client.daemonRequest("", "list_classes", {})) {
    const Value* classes = answer.find("classes");
    if (!classes) continue;
    for (const Value& row : classes->asArray())
      rows.push_back(
          {{"class", row.asArray().at(0).asString()}, {"rm", row.asArray().at(1).asString()}});
  }
  if (options.json_output) {
    std::cout << rows.dump(2) << "\n";
  } else {
    for (const auto& row : rows)
      std::cout << row["class"].get<std::string>() << "\t" << row["rm"].get<std::string>() << "\n";
  }
  return 0;
}

int listResources(const Options& options, const std::string& class_name,
                  const std::string& selection) {
  Client client(options);
  ClassDefinition definition = readDefinition(client, class_name);
  // Only a class with a persistent Name gets the extra query per handle; asking another class for
  // it would be a request for an attribute it lacks.
  bool has_name = definition.persistent_resource.count("Name") != 0;
  json rows = json::array();
  for (const auto& handle : client.enumerate(class_name, selection)) {
    json row = {{"handle", handleText(handle)}};
    if (has_name) {
      Response<mc_attribute_rsp_t> rsp;
      const char* names[] = {"Name"};
      check(mc_query_p_handle_bp_1(client.handle(), rsp.out(), handle, names, 1));
      checkAnswer(rsp->mc_error);
      for (uint32_t i = 0; i < rsp->mc_attr_count; ++i)
        row["Name"] = qzrsrc::jsonValue(rsp->mc_attrs[i].mc_at_dtype, rsp->mc_attrs[i].mc_at_value);
    }
    rows.push_back(row);
  }
  if (options.json_output) {
    std::cout << rows.dump(2) << "\n";
  } else {
    for (const auto& row : rows) {
      std::cout << row["handle"].get<std::string>();
      // get<std::string>() throws on other JSON types, so a missing or non-text Name leaves the
      // handle alone on its line.
      if (row.contains("Name") && row["Name"].is_string())
        std::cout << "\t" << row["Name"].get<std::string>();
      std::cout << "\n";
    }
  }
  return 0;
}

// Names the class does not know are said with the nearest known one before
// the request goes (under --json they join the error object); the class's
// own answer follows.
json hintUnknownAttributes(const Options& options, const ClassDefinition& definition,
                           const std::vector<std::string>& names, bool class_attributes) {
  // Nothing is removed from names here. Under --json the hints are only returned, so they are seen
  // only if the request then fails; in text form they appear even when it succeeds.
  json hints = json::array();
  for (const auto& name : names) {
    std::string problem = qzrsrc::unknownAttribute(definition.description, name, class_attributes);
    if (problem.empty()) continue;
    hints.push_back(problem);
    if (!options.json_output) std::cerr << "qzrsrc: " << problem << "\n";
  }
  return hints;
}

int showAttributes(const Options& options, Client& client, const ClassDefinition& definition,
                   const std::string& class_name, const std::string& selection,
                   bool class_attributes, const std::vector<std::string>& names);

int show(const Options& options, const std::string& class_name, const std::string& selection,
         bool class_attributes, const std::vector<std::string>& names) {
  Client client(options);
  ClassDefinition definition = readDefinition(client, class_name);
  json hints = hintUnknownAttributes(options, definition, names, class_attributes);
  try {
    return showAttributes(options, client, definition, class_name, selection, class_attributes,
                          names);
  } catch (const CommandError& e) {
    // Without hints the original exception goes on as it is; with them, a new one carries the same
    // message plus the list under hints, which main merges into the error object.
    if (hints.empty()) throw;
    throw CommandError(e.what(), json{{"hints", hints}});
  }
}

int showAttributes(const Options& options, Client& client, const ClassDefinition& definition,
                   const std::string& class_name, const std::string& selection,
                   bool class_attributes, const std::vector<std::string>& names) {
  std::vector<qz_resource_handle_t> handles;
  if (!class_attributes) handles = client.enumerate(class_name, selection);
  // Class attributes are shown on -c, and also when the class has no resources and no selection
  // was given. A selection that matches nothing does not fall back: it goes on below with no
  // handles and prints nothing, or [] under --json.
  if (class_attributes || (handles.empty() && selection.empty())) {
    std::vector<std::string> pers, dyn;
    splitNames(names, definition.dynamic_class, pers, dyn);
    Response<mc_attribute_rsp_t> p, d;
    auto pn = pointers(pers), dn = pointers(dyn);
    json out = {{"class", class_name}, {"persistent", json::object()}, {"dynamic", json::object()}};
    if (!options.json_output) std::cout << "Class " << class_name << ":\n";
    // A query with no names stands for all attributes, so it may be sent only when the user named
    // none. If the one name given is dynamic, pers is empty and the persistent query is skipped;
    // without this test it would bring back every persistent attribute.
    if (names.empty() || !pers.empty()) {
      check(mc_query_p_class_bp_1(client.handle(), p.out(), class_name.c_str(), pn.data(),
                                  static_cast<uint32_t>(pn.size())));
      collectAttributes(class_name, *p.operator->(), out["persistent"], std::cout,
                        options.json_output);
    }
    if (names.empty() || !dyn.empty()) {
      check(mc_query_d_class_bp_1(client.handle(), d.out(), class_name.c_str(), dn.data(),
                                  static_cast<uint32_t>(dn.size())));
      collectAttributes(class_name, *d.operator->(), out["dynamic"], std::cout,
                        options.json_output);
    }
    if (options.json_output) std::cout << out.dump(2) << "\n";
    return 0;
  }
  // The same names go to each resource, so they are split and their pointers taken once; pers and
  // dyn must stay untouched until the loop ends.
  std::vector<std::string> pers, dyn;
  splitNames(names, definition.dynamic_resource, pers, dyn);
  auto pn = pointers(pers), dn = pointers(dyn);
  json rows = json::array();
  for (size_t r = 0; r < handles.size(); ++r) {
    json row = {{"handle", handleText(handles[r])},
                {"persistent", json::object()},
                {"dynamic", json::object()}};
    if (!options.json_output)
      std::cout << "Resource " << r + 1 << " (" << handleText(handles[r]) << "):\n";
    if (names.empty() || !pers.empty()) {
      Response<mc_attribute_rsp_t> p;
      check(mc_query_p_handle_bp_1(client.handle(), p.out(), handles[r], pn.data(),
                                   static_cast<uint32_t>(pn.size())));
      collectAttributes(class_name, *p.operator->(), row["persistent"], std::cout,
                        options.json_output);
    }
    if (names.empty() || !dyn.empty()) {
      Response<mc_attribute_rsp_t> d;
      check(mc_query_d_handle_bp_1(client.handle(), d.out(), handles[r], dn.data(),
                                   static_cast<uint32_t>(dn.size())));
      collectAttributes(class_name, *d.operator->(), row["dynamic"], std::cout,
                        options.json_output);
    }
    rows.push_back(row);
  }
  // The JSON array is printed only once complete, so an error part way leaves standard output
  // empty; in text form the resources done so far are already printed.
  if (options.json_output) std::cout << rows.dump(2) << "\n";
  return 0;
}

int define(const Options& options, const std::string& class_name,
           const std::vector<std::string>& assignments) {
  Client client(options);
  ClassDefinition definition = readDefinition(client, class_name);
  AttributeInput input = parseAssignments(assignments, definition, qzrsrc::AttributeUse::kDefine);
  auto records = input.records();
  Response<mc_rsrc_hndl_rsp_t> rsp;
  check(mc_define_resource_bp_1(client.handle(), rsp.out(), class_name.c_str(), records.data(),
                                static_cast<uint32_t>(records.size()), nullptr));
  checkAnswer(rsp->mc_error);
  if (options.json_output)
    std::cout << json{{"handle", handleText(rsp->mc_rsrc_hndl)}}.dump(2) << "\n";
  else
    std::cout << "Defined " << handleText(rsp->mc_rsrc_hndl) << "\n";
  return 0;
}

// Runs one operation per matching resource, printing each result; the
// command fails when any of them did.
template <typename Operation>
int forEachMatch(const Options& options, Client& client,
                 const std::vector<qz_resource_handle_t>& handles, const char* verb,
                 Operation&& operation) {
  // Handles are worked through to the end whatever request errors single ones meet: with three
  // handles and a failure on the second, the third is still done, the second row holds error, and
  // the status is 1. Only CommandError is treated so; another exception ends the loop and reaches
  // main. No handles give an empty array and status 0.
  json rows = json::array();
  bool failed = false;
  for (const auto& handle : handles) {
    json row = {{"handle", handleText(handle)}};
    try {
      // The operation may add fields to its row, as action does with output. The verb line follows
      // it, so a failed resource never prints one.
      operation(handle, row);
      if (!options.json_output) std::cout << verb << " " << handleText(handle) << "\n";
    } catch (const CommandError& e) {
      failed = true;
      row["error"] = e.what();
      std::cerr << handleText(handle) << ": " << e.what() << "\n";
    }
    rows.push_back(row);
  }
  (void)client;
  if (options.json_output) std::cout << rows.dump(2) << "\n";
  return failed ? kExitFailed : 0;
}

// A set or undefine that found nothing to work on says so; it is not a
// failure.
void noteNothingMatched(const Options& options, const std::string& class_name,
                        const std::string& selection) {
  std::string text = selection.empty()
                         ? "qzrsrc: " + class_name + " has no resources"
                         : "qzrsrc: no resource of " + class_name + " matches " + selection;
  // Goes to standard error so that standard output still holds just the result, an empty array
  // under --json.
  if (options.json_output)
    std::cerr << json{{"notice", text}}.dump() << "\n";
  else
    std::cerr << text << "\n";
}

int describe(const Options& options, const std::string& class_name) {
  Client client(options);
  ClassDefinition definition = readDefinition(client, class_name);
  if (options.json_output)
    std::cout << qzrsrc::describeJson(definition.description).dump(2) << "\n";
  else
    std::cout << qzrsrc::describeText(definition.description);
  return 0;
}

int set(const Options& options, const std::string& class_name, const std::string& selection,
        bool select_given, const std::vector<std::string>& assignments) {
  Client client(options);
  ClassDefinition definition = readDefinition(client, class_name);
  // Whether -s was given decides, not whether it is empty: set -s '' A=1 changes A on every
  // resource of the class, while set without -s changes a class attribute.
  if (!select_given) {
    AttributeInput input =
        parseAssignments(assignments, definition, qzrsrc::AttributeUse::kSetClass);
    auto records = input.records();
    Response<mc_attribute_rsp_t> rsp;
    check(mc_set_class_bp_1(client.handle(), rsp.out(), class_name.c_str(), records.data(),
                            static_cast<uint32_t>(records.size())));
    checkAnswer(rsp->mc_error);
    if (options.json_output) std::cout << json{{"class", class_name}}.dump(2) << "\n";
    return 0;
  }
  // Assignments are parsed before the handles are asked for, and the same records serve each
  // resource, so input has to stay alive through forEachMatch.
  AttributeInput input =
      parseAssignments(assignments, definition, qzrsrc::AttributeUse::kSetResources);
  auto records = input.records();
  auto handles = client.enumerate(class_name, selection);
  if (handles.empty()) noteNothingMatched(options, class_name, selection);
  return forEachMatch(options, client, handles, "Changed",
                      [&](const qz_resource_handle_t& handle, json&) {
                        Response<mc_attribute_rsp_t> rsp;
                        check(mc_set_handle_bp_1(client.handle(), rsp.out(), handle, records.data(),
                                                 static_cast<uint32_t>(records.size())));
                        checkAnswer(rsp->mc_error);
                      });
}

int undefine(const Options& options, const std::string& class_name, const std::string& selection,
             bool all) {
  // Checked before the session is opened. The --all flag only lifts this refusal; a selection
  // given beside it still narrows what is undefined.
  if (selection.empty() && !all)
    throw UsageError("undefine -s '' would undefine every resource of " + class_name +
                     "; add --all to do that");
  Client client(options);
  // The result is not needed; the call is made for its error, which names the nearest class when
  // this one is unknown.
  readDefinition(client, class_name);
  auto handles = client.enumerate(class_name, selection);
  if (handles.empty()) noteNothingMatched(options, class_name, selection);
  return forEachMatch(
      options, client, handles, "Undefined", [&](const qz_resource_handle_t& handle, json&) {
        Response<mc_rsrc_hndl_rsp_t> rsp;
        check(mc_undefine_resource_bp_1(client.handle(), rsp.out(), handle, nullptr));
        checkAnswer(rsp->mc_error);
      });
}

void printOutput(const mc_action_rsp_t& rsp, json& row, bool as_json) {
  json outputs = json::array();
  for (uint32_t i = 0; i < rsp.mc_data_count; ++i) {
    // The union borrows the response's structured data so the common formatters can be used; the
    // data goes with the response, so nothing here frees it.
    qz_value_t value;
    value.ptr_sd = rsp.mc_data[i];
    outputs.push_back(qzrsrc::jsonValue(QZ_SD_PTR, value));
    if (!as_json) std::cout << qzrsrc::formatAsTyped(QZ_SD_PTR, value) << "\n";
  }
  row["output"] = outputs;
}

int action(const Options& options, const std::string& class_name, const std::string& name,
           const std::string& selection, bool select_given,
           const std::vector<std::string>& elements) {
  // The elements are parsed before a session is opened, so bad input costs no connection, and the
  // one parsed value serves each resource selected below.
  quelt_cu::OwnedValue input;
  try {
    input = qzrsrc::parseStructuredData(elements);
  } catch (const qzrsrc::ValueSyntaxError& e) {
    throw UsageError(e.what());
  }
  Client client(options);
  if (!select_given) {
    // Without -s the class action may answer with several responses; each is checked just before
    // it is printed, so in text form the output ahead of a failing response has been shown.
    Response<mc_action_rsp_t> rsp;
    uint32_t count = 0;
    check(mc_invoke_class_action_bp_2(client.handle(), rsp.out(), &count, class_name.c_str(),
                                      name.c_str(), nullptr, 0, input.value().ptr_sd));
    json row = {{"class", class_name}};
    for (uint32_t i = 0; i < count; ++i) {
      checkAnswer(rsp[i].mc_error);
      printOutput(rsp[i], row, options.json_output);
    }
    if (options.json_output) std::cout << row.dump(2) << "\n";
    return 0;
  }
  // An empty match calls nothing and gives status 0 with no notice, unlike set and undefine.
  return forEachMatch(options, client, client.enumerate(class_name, selection), "Invoked on",
                      [&](const qz_resource_handle_t& handle, json& row) {
                        Response<mc_action_rsp_t> rsp;
                        uint32_t count = 0;
                        check(mc_invoke_action_bp_1(client.handle(), rsp.out(), &count, handle,
                                                    name.c_str(), input.value().ptr_sd));
                        for (uint32_t i = 0; i < count; ++i) {
                          checkAnswer(rsp[i].mc_error);
                          printOutput(rsp[i], row, options.json_output);
                        }
                      });
}

// State shared by the watch command's callback.
struct WatchState {
  bool json_output = false;
  // After the setup in watch only the callback uses it, while done is also read and written by the
  // stopper thread and is therefore atomic.
  long long remaining = -1;  // events still to print; negative: no limit
  std::atomic<bool> done{false};
};

// Everything needed is taken from the event into row and line first, both forms being built each
// time. The event is this callback's to release, and no field of it may be read after that, so
// printing works from row and line alone.
void watchCallback(mc_sess_hndl_t session, mc_event_2_t* event, void* argument) {
  auto* state = static_cast<WatchState*>(argument);
  json row = {{"reg", event->mc_reg_id},
              {"class", event->mc_class_name ? event->mc_class_name : ""},
              {"handle", handleText(event->mc_rsrc_hndl)},
              {"node", event->mc_node_name ? json(event->mc_node_name) : json(nullptr)},
              {"flags", event->mc_flags},
              {"errnum", event->mc_error.mc_errnum},
              {"attrs", json::object()}};
  std::string line = "event " + row["handle"].get<std::string>();
  if (event->mc_node_name) line += " node=" + std::string(event->mc_node_name);
  if (event->mc_flags & MC_EVENT_RSRC_UNDEFINED) line += " undefined";
  if (event->mc_error.mc_errnum != 0) line += " error=" + std::string(event->mc_error.mc_error_msg);
  for (uint32_t i = 0; i < event->mc_attr_count; ++i) {
    const mc_attribute_t& a = event->mc_attrs[i];
    row["attrs"][a.mc_at_name] = qzrsrc::jsonValue(a.mc_at_dtype, a.mc_at_value);
    line +=
        " " + std::string(a.mc_at_name) + "=" + qzrsrc::formatAsTyped(a.mc_at_dtype, a.mc_at_value);
  }
  mc_free_response_1(event);
  // endl flushes, so a reader at the other end of a pipe gets each event as it happens.
  std::cout << (state->json_output ? row.dump() : line) << std::endl;
  // A negative count fails the first test and is never decreased. With --count 2 the first event
  // leaves 1 and the second leaves 0, which ends the session and so makes mc_dispatch_1 in watch
  // return.
  if (state->remaining > 0 && --state->remaining == 0) {
    state->done = true;
    mc_end_session_1(session);
  }
}

int watch(const Options& options, const std::string& class_name, const std::string& expression,
          const std::string& rearm, const std::string& selection,
          const std::vector<std::string>& attributes, long long count) {
  // SIGINT and SIGTERM end the session from a watcher thread, so the
  // dispatch below returns normally and everything is released.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the client and the stopper thread exist, because a new thread inherits the
  // mask. A thread with the signals unblocked could take them by their default action, which ends
  // the process, and sigtimedwait needs them blocked to collect them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Client client(options);
  WatchState state;
  state.json_output = options.json_output;
  // count is 0 when --count was not given; -1 then stands for no limit.
  state.remaining = count > 0 ? count : -1;
  auto names = pointers(attributes);
  Response<mc_reg_rsp_t> rsp;
  // The callback receives &state, so state has to live as long as events can be dispatched. An
  // empty re-arm expression is passed as null, meaning none was given.
  check(mc_reg_event_select_bp_2(client.handle(), rsp.out(), 0, class_name.c_str(),
                                 selection.c_str(), names.data(),
                                 static_cast<uint32_t>(names.size()), expression.c_str(),
                                 rearm.empty() ? nullptr : rearm.c_str(), watchCallback, &state));
  checkAnswer(rsp->mc_error);
  mc_sess_hndl_t session = client.handle();
  // Started only after the registration has succeeded: nothing between here and the join may
  // throw, as destroying a joinable thread ends the process.
  std::thread stopper([&] {
    // 100 million nanoseconds, a tenth of a second. sigtimedwait gives the signal number, or -1 on
    // a timeout, after which done is looked at again; the join below therefore waits about one
    // tick at most.
    timespec tick{0, 100 * 1000 * 1000};
    while (!state.done) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        state.done = true;
        mc_end_session_1(session);
      }
    }
  });
  int rc = mc_dispatch_1(session, MC_DISPATCH_OPTS_WAIT);
  // Needed when dispatching ended by itself, without a signal or a full count; otherwise the
  // stopper would loop on and join would not return.
  state.done = true;
  stopper.join();
  // An ended session is the normal way out and gives 0; another code is an error.
  if (rc == MC_ESESSION_ENDED) return 0;
  throw CommandError(lastErrorText(rc));
}

int noxelStatusIp(const Options& options, uint64_t node_id,
                  const std::vector<std::string>& entries) {
  // All entries are parsed before the session is opened, so one bad entry sends nothing. A=1
  // becomes the pair A and 1; the 32-bit status is widened because the link's values hold 64-bit
  // integers.
  quelt_link::Array list;
  for (const auto& entry : entries) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("\"" + entry + "\" is not ADDR=STATUS");
    quelt_cu::OwnedValue status;
    try {
      status = qzrsrc::parseValue(QZ_UINT32, entry.substr(equals + 1));
    } catch (const qzrsrc::ValueSyntaxError& e) {
      throw UsageError(e.what());
    }
    list.push_back(quelt_link::Array{Value(entry.substr(0, equals)),
                                     Value(static_cast<uint64_t>(status.value().val_uint32))});
  }
  Client client(options);
  client.daemonRequest("", "inject_status",
                       Map{{"type", Value(1)}, {"node_id", Value(node_id)}, {"entries", list}});
  if (options.json_output) std::cout << json{{"type", 1}, {"node_id", node_id}}.dump(2) << "\n";
  return 0;
}

int noxelStatusNode(const Options& options, uint64_t node_id, uint32_t status) {
  Client client(options);
  client.daemonRequest(
      "", "inject_status",
      Map{{"type", Value(6)}, {"node_id", Value(node_id)}, {"status", Value(status)}});
  if (options.json_output) std::cout << json{{"type", 6}, {"node_id", node_id}}.dump(2) << "\n";
  return 0;
}

// The link's value tree as JSON (bytes as hex text).
json linkJson(const Value& value) {
  // The storage is tried type by type, and each test returns, so what reaches the end is read as a
  // map. Signed and unsigned integers have their own branches, which keeps values above the signed
  // 64-bit range from turning negative.
  const auto& storage = value.storage();
  if (value.isNil()) return nullptr;
  if (auto* b = std::get_if<bool>(&storage)) return *b;
  if (auto* i = std::get_if<int64_t>(&storage)) return *i;
  if (auto* u = std::get_if<uint64_t>(&storage)) return *u;
  if (auto* d = std::get_if<double>(&storage)) return *d;
  if (auto* s = std::get_if<std::string>(&storage)) return *s;
  if (auto* bytes = std::get_if<quelt_link::Bytes>(&storage)) {
    static const char* digits = "0123456789abcdef";
    std::string hex = "0x";
    // High half first: byte 0xa5 gives index 10 and then 5, so a5. No bytes at all give 0x alone.
    for (unsigned char c : bytes->data) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    return hex;
  }
  if (value.isArray()) {
    json out = json::array();
    for (const Value& item : value.asArray()) out.push_back(linkJson(item));
    return out;
  }
  json out = json::object();
  for (const auto& [key, item] : value.asMap()) out[key] = linkJson(item);
  return out;
}

std::string plainText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Nested arrays flatten into one comma list: [1,[2,3]] gives 1,2,3.
  if (value.is_array()) {
    std::string out;
    for (const auto& item : value) out += (out.empty() ? "" : ",") + plainText(item);
    return out;
  }
  return value.dump();
}

int noxelTables(const Options& options) {
  Client client(options);
  const std::pair<const char*, const char*> sections[] = {{"di_get_mn", "managed_nodes"},
                                                          {"di_get_ngn", "node_groups"},
                                                          {"di_get_hb", "heartbeat"},
                                                          {"di_get_dd", "distinguished"}};
  json out = json::object();
  for (const auto& [op, key] : sections) {
    json section = json::object();
    for (const Value& answer : client.daemonRequest("", op, {})) {
      // Besides the errors daemonRequest throws on, these answers may carry a code of their own; a
      // missing, nil or 0 code counts as success. One failing section ends the command before
      // anything is printed.
      if (const Value* code = answer.find("code"); code && !code->isNil() && code->asInt() != 0) {
        const Value* detail = answer.find("detail");
        throw CommandError(std::string(op) + " failed with code " + std::to_string(code->asInt()) +
                           (detail && detail->isString() ? ": " + detail->asString() : ""));
      }
      // Fields of several answers merge into one section, a later one replacing an earlier one of
      // the same name; a, code and detail are left out.
      for (const auto& [field, item] : answer.asMap())
        if (field != "a" && field != "code" && field != "detail") section[field] = linkJson(item);
    }
    out[key] = section;
  }
  if (options.json_output) {
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  // nlohmann::json keeps object keys sorted, so the text lists distinguished first and node_groups
  // last, not in the order of the requests.
  for (const auto& [key, section] : out.items()) {
    std::cout << key << ":\n";
    for (const auto& [field, item] : section.items()) {
      // An array whose first element is an object is printed as a table, one line of name=value
      // pairs per row; emptiness is tested first because item[0] needs an element.
      if (item.is_array() && !item.empty() && item[0].is_object()) {
        for (const auto& row : item) {
          std::string line;
          for (const auto& [name, v] : row.items())
            line += (line.empty() ? "" : " ") + name + "=" + plainText(v);
          std::cout << "  " << line << "\n";
        }
      } else {
        std::cout << "  " << field << " = "
                  << (item.is_array() && item.empty() ? "(none)" : plainText(item)) << "\n";
      }
    }
  }
  return 0;
}

int control(const Options& options, const std::string& request, const std::string& target) {
  Client client(options);
  client.daemonRequest("", "control", Map{{"target", Value(target)}, {"request", Value(request)}});
  if (options.json_output)
    std::cout << json{{"target", target}, {"request", request}}.dump(2) << "\n";
  return 0;
}

// Subcommands that take -s: their selection is read before it is sent.
bool takesSelection(const std::string& subcommand) {
  // Has to name the subcommands that take -s in main; one missing here would still work, but its
  // selection would go out without the early check.
  for (const char* name : {"list", "show", "set", "undefine", "action", "watch"})
    if (subcommand == name) return true;
  return false;
}

}  // namespace

// Works in stages: register options and subcommands, refuse an unknown subcommand word, parse,
// look at the selection, run. The CLI11 callbacks only store a closure in run, so the command
// starts after the whole line has been read and its exceptions meet the handlers at the end, not
// those of the parse.
int main(int argc, char** argv) {
  // Read by hand because a parse that fails may not have reached --json, so options.json_output
  // cannot be relied on there.
  const bool json_errors = qzrsrc::jsonRequested(argc, argv);
  CLI::App app{"qzrsrc: resource classes, node tables and control of a Noxel daemon"};
  app.require_subcommand(1);
  // Global options are taken after the subcommand too.
  app.fallthrough();
  app.set_version_flag("--version", std::string("qzrsrc ") + QZRSRC_VERSION + " (link protocol " +
                                        std::to_string(quelt_link::kProtocolVersion) + ")");
  Options options;
  app.add_option("--host", options.host, "the node whose Noxel daemon to use (default: this node)");
  app.add_flag("--unauthenticated", options.unauthenticated,
               "with --host: prove nothing and check nothing, served as an unauthenticated peer "
               "(for a node that holds no host key of the other yet)");
  app.add_flag("--json", options.json_output,
               "machine-readable output; errors as one JSON object on standard error");

  // One set of variables is bound to several subcommands, which works since one run carries out
  // one subcommand. The closures hold them by reference, so they have to stay in this scope until
  // run() returns.
  std::string class_name, selection, name, expression, rearm, request, target, mode;
  std::vector<std::string> items, attributes;
  bool class_attributes = false, all = false;
  long long count = 0;
  uint64_t node_id = 0;
  uint32_t status = 0;
  // Set by the chosen subcommand's callback; require_subcommand(1) makes the parse fail without
  // one, so run is not empty when called.
  std::function<int()> run;
  auto example = [](const std::string& text) { return "\nExample:\n  " + text + "\n"; };

  auto* list_classes = app.add_subcommand("list-classes", "the classes the daemon serves");
  list_classes->footer(example("qzrsrc list-classes"));
  list_classes->callback([&] { run = [&] { return listClasses(options); }; });

  auto* describe_cmd = app.add_subcommand(
      "describe",
      "a class's attributes (type, default, whether a define must carry it) and actions");
  describe_cmd->add_option("CLASS", class_name)->required();
  describe_cmd->footer(example("qzrsrc describe Vorda.ManagedNode"));
  describe_cmd->callback([&] { run = [&] { return describe(options, class_name); }; });

  auto* list = app.add_subcommand("list", "the resources of a class");
  list->add_option("CLASS", class_name)->required();
  list->add_option("-s,--select", selection, "selection of resources");
  list->footer(example("qzrsrc list Vorda.ManagedNode -s 'Mode==\"Managed\"'"));
  list->callback([&] { run = [&] { return listResources(options, class_name, selection); }; });

  auto* show_cmd = app.add_subcommand("show", "attribute values of resources or of the class");
  show_cmd->add_option("CLASS", class_name)->required();
  show_cmd->add_option("-s,--select", selection, "selection of resources");
  show_cmd->add_flag("-c,--class", class_attributes, "the class attributes");
  show_cmd->add_option("ATTR", items, "attributes to show (default: all)");
  show_cmd->footer(example("qzrsrc show Vorda.ManagedNode -s 'Hostname==\"node1\"' Mode Status"));
  show_cmd->callback(
      [&] { run = [&] { return show(options, class_name, selection, class_attributes, items); }; });

  auto* define_cmd = app.add_subcommand("define", "define a resource");
  define_cmd->add_option("CLASS", class_name)->required();
  define_cmd->add_option("ATTR=VALUE", items)->required();
  define_cmd->footer(example("qzrsrc define Vorda.NodeGroup Name=racks MemberList=node1,node2"));
  define_cmd->callback([&] { run = [&] { return define(options, class_name, items); }; });

  auto* set_cmd = app.add_subcommand(
      "set", "change attributes of the selected resources (-s), or of the class without -s");
  set_cmd->add_option("CLASS", class_name)->required();
  auto* set_select = set_cmd->add_option("-s,--select", selection, "selection of resources");
  set_cmd->add_option("ATTR=VALUE", items)->required();
  set_cmd->footer(example("qzrsrc set Vorda.ManagedNode -s 'Hostname==\"node1\"' Mode=Managed"));
  set_cmd->callback([&] {
    // given is a local of this callback and is captured by value; a reference would dangle when
    // run is called. count() is above 0 for -s '' too, which is how set tells an empty selection
    // from none.
    bool given = set_select->count() > 0;
    run = [&, given] { return set(options, class_name, selection, given, items); };
  });

  auto* undefine_cmd = app.add_subcommand("undefine", "undefine the selected resources");
  undefine_cmd->add_option("CLASS", class_name)->required();
  auto* undefine_select =
      undefine_cmd->add_option("-s,--select", selection, "selection of resources");
  auto* undefine_all =
      undefine_cmd->add_flag("--all", all, "every resource of the class (or with -s '')");
  undefine_cmd->footer(example("qzrsrc undefine Vorda.NodeGroup -s 'Name==\"racks\"'"));
  undefine_cmd->callback([&] {
    // CLI11 lets a callback throw a parse error, so this arrives at the handlers round app.parse
    // and ends with status 2.
    if (undefine_select->count() == 0 && undefine_all->count() == 0)
      throw CLI::RequiredError("-s,--select (or --all)");
    run = [&] { return undefine(options, class_name, selection, all); };
  });

  auto* action_cmd = app.add_subcommand(
      "action", "a class action, or with -s a resource action on each selected resource");
  action_cmd->add_option("CLASS", class_name)->required();
  action_cmd->add_option("NAME", name)->required();
  auto* action_select = action_cmd->add_option("-s,--select", selection, "selection of resources");
  action_cmd->add_option("ELEMENT", items, "typed input elements: u32:5 str:text i32:-1 ...");
  action_cmd->footer(example("qzrsrc action Vorda.NodeGroup -s 'Name==\"racks\"' GetMembers"));
  action_cmd->callback([&] {
    bool given = action_select->count() > 0;
    run = [&, given] { return action(options, class_name, name, selection, given, items); };
  });

  auto* watch_cmd = app.add_subcommand("watch", "print events until interrupted");
  watch_cmd->add_option("CLASS", class_name)->required();
  watch_cmd->add_option("EXPRESSION", expression)->required();
  watch_cmd->add_option("-s,--select", selection, "selection of resources");
  watch_cmd->add_option("-a,--attr", attributes, "attributes the events carry");
  watch_cmd->add_option("--rearm", rearm, "re-arm expression");
  watch_cmd->add_option("--count", count, "stop after this many events")
      ->check(CLI::PositiveNumber);
  watch_cmd->footer(example("qzrsrc watch Vorda.ManagedNode 'Status!=Status@P' -a Status"));
  watch_cmd->callback([&] {
    run = [&] {
      return watch(options, class_name, expression, rearm, selection, attributes, count);
    };
  });

  auto* status_cmd = app.add_subcommand("noxel-status", "send a status message to the daemon");
  status_cmd->require_subcommand(1);
  status_cmd->footer(example("qzrsrc noxel-status node --node 0x101 1"));
  auto* status_ip = status_cmd->add_subcommand("ip", "interface statuses of a node (type 1)");
  status_ip->add_option("--node", node_id, "node id")->required();
  status_ip->add_option("ADDR=STATUS", items)->required();
  status_ip->footer(example("qzrsrc noxel-status ip --node 0x101 127.0.0.2=1"));
  status_ip->callback([&] { run = [&] { return noxelStatusIp(options, node_id, items); }; });
  auto* status_node = status_cmd->add_subcommand("node", "status of a node (type 6)");
  status_node->add_option("--node", node_id, "node id")->required();
  status_node->add_option("STATUS", status)->required();
  status_node->footer(example("qzrsrc noxel-status node --node 0x101 1"));
  status_node->callback([&] { run = [&] { return noxelStatusNode(options, node_id, status); }; });

  auto* tables_cmd = app.add_subcommand("noxel-tables", "the daemon's node tables and settings");
  tables_cmd->footer(example("qzrsrc noxel-tables"));
  tables_cmd->callback([&] { run = [&] { return noxelTables(options); }; });

  auto* control_cmd = app.add_subcommand("control", "a control request to a daemon");
  control_cmd->add_option("REQUEST", request)
      ->required()
      ->check(CLI::IsMember({"stop", "refresh", "trace_on", "trace_off"}));
  control_cmd->add_option("TARGET", target, "\"qznoxel\" or a resource manager's name")->required();
  control_cmd->footer(example("qzrsrc control trace_off Vorda.TESKRM"));
  control_cmd->callback([&] { run = [&] { return control(options, request, target); }; });

  // Comes before the list of known subcommands is drawn up below, or domain would be called
  // unknown. It keeps references to options and run, which live until main ends.
  quelt_tools::addDomainCommands(app, options.json_output, options.host, run);

  if (std::optional<std::string> word = qzrsrc::subcommandWord(argc, argv)) {
    std::vector<std::string> known;
    // With a filter get_subcommands looks at all registered subcommands; without an argument, as
    // after the parse, it gives the ones parsed.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
      known.push_back(sub->get_name());
    if (std::find(known.begin(), known.end(), *word) == known.end()) {
      qzrsrc::printError(json_errors, qzrsrc::unknownSubcommand(*word, known), kExitUsage);
      return kExitUsage;
    }
  }
  // Help and version requests are exceptions too and derive from ParseError, so their handlers
  // come first; app.exit prints their text and gives the status. For real errors its own status is
  // dropped in favour of 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (json_errors) {
      qzrsrc::printError(true, std::string("qzrsrc: ") + e.what(), kExitUsage);
    } else {
      app.exit(e);
    }
    return kExitUsage;
  }

  // A selection the parser refuses is shown where it goes wrong; the
  // request still goes, and the class's answer is the error printed.
  json extra = json::object();
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  if (!chosen.empty() && takesSelection(chosen.front()->get_name())) {
    if (std::optional<qzrsrc::SelectionProblem> problem = qzrsrc::selectionProblem(selection)) {
      if (options.json_output)
        extra["selection"] = {
            {"text", problem->text}, {"offset", problem->offset}, {"problem", problem->problem}};
      else
        std::cerr << problem->display() << "\n";
    }
  }
  // UsageError and CommandError both derive from std::runtime_error, so they are caught ahead of
  // the general handler.
  try {
    return run();
  } catch (const UsageError& e) {
    qzrsrc::printError(options.json_output, std::string("qzrsrc: ") + e.what(), kExitUsage, extra);
    return kExitUsage;
  } catch (const CommandError& e) {
    // Details of the exception join the selection finding; a key in both takes the exception's
    // value.
    for (const auto& [key, value] : e.details().items()) extra[key] = value;
    qzrsrc::printError(options.json_output, e.what(), kExitFailed, extra);
    return kExitFailed;
  } catch (const std::exception& e) {
    qzrsrc::printError(options.json_output, std::string("qzrsrc: ") + e.what(), kExitFailed, extra);
    return kExitFailed;
  }
}
