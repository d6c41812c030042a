// Test resource manager with one replicated class, "QzTest.Replicated"
// (Name: a string that a define must carry), run as one member of a peer
// domain on a node's state root. It reads commands, one a line, from the
// FIFO "$QUELT_ROOT/rm.cmd" and writes one answer line each to stdout:
//   define NAME  -> "define ok" | "define error <text>"
//   undefine NAME-> "undefine ok" | "undefine error <text>"
//   list         -> "list NAME,NAME,..." (the local replicated table, sorted)
//   status       -> "status leader=0x... ready=0|1 applied=N"
//   target       -> "target 0x..." (where a define would run; 0 here)
// Node changes print "added 0x..." and "removed 0x...". With QZTEST_LINK
// set it serves the class through the node's qznoxeld as well.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/cu/root.h"
#include "quelt/rmf/RMClassDef.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcpGbl.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMVerUpdGbl.h"

namespace {

using quelt_rmf::RMPersAttrDefs;

const RMPersAttrDefs kResourceAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, 2, 0},
};
const qz_value_t kDefaultVariety = [] {
  qz_value_t v;
  v.val_uint32 = 1;
  return v;
}();
const RMPersAttrDefs kClassAttrs[] = {
    {"Variety", QZ_UINT32, 0, &kDefaultVariety, 1, 0x20, 2, 0},
};
const uint8_t kInvalid[] = {0x03};
const uint8_t kRequired[] = {0x04};
const uint8_t kRcpAttrs[] = {0x03};
const quelt_rmf::RMClassDef kClassDef = {
    "QzTest.Replicated", 0x14, kInvalid, kRequired, kRcpAttrs, kClassAttrs, 1,
    kResourceAttrs,      3,    nullptr,  0,         nullptr,   0,           {0, 0, 0, 0}};
const quelt_rmf::RMObjectListEntry kObjects[] = {{quelt_rmf::kRMObjectListClass, 1, &kClassDef}};

void say(const std::string& line) {
  std::cout << line << std::endl;
}

std::string hexId(uint64_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

std::string errorText(const cu_error_t* err) {
  char* text = nullptr;
  cu_get_errmsg_1(err, &text);
  std::string out = text ? text : "?";
  cu_rel_errmsg_1(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Notify : public quelt_rmf2v::RMNodeTableNotify {
 public:
  void nodesAdded(const uint64_t* ids, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) say("added " + hexId(ids[i]));
  }
  void nodesRemoved(const uint64_t* ids, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) say("removed " + hexId(ids[i]));
  }
};

class DefineAnswer : public quelt_rmf2v::RMDefineResourceResponse {
 public:
  int defineResourceResponse(const qz_resource_handle_t*, const cu_error_t* err) override {
    text = err ? "define error " + errorText(err) : "define ok";
    return 0;
  }
  std::string text;
};

class UndefineAnswer : public quelt_rmf2v::RMUndefineResourcesResponse {
 public:
  int undefineResourcesResponse(const qz_resource_handle_t*, const cu_error_t* err) override {
    text = err ? "undefine error " + errorText(err) : "undefine ok";
    return 0;
  }
  int responseComplete() override { return 0; }
  std::string text;
};

std::vector<std::pair<std::string, qz_resource_handle_t>> rows(quelt_rmf::RMTable* table) {
  std::vector<std::pair<std::string, qz_resource_handle_t>> out;
  const char* names[] = {"Name", "ResourceHandle"};
  quelt_rmf::RMResultSet* result = table->selectRows(nullptr);
  for (uint32_t i = 0; i < result->rowCount(); ++i) {
    qz_value_t values[2];
    table->readResultRow(result, i, names, values, nullptr, 2);
    quelt_cu::OwnedValue name(QZ_CHAR_PTR, values[0]);
    quelt_cu::OwnedValue handle(QZ_RSRC_HANDLE_PTR, values[1]);
    out.emplace_back(name.value().ptr_char, *handle.value().ptr_rsrc_handle);
  }
  table->releaseResultSet(result);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

int main() {
  try {
    quelt_rmf2v::RMRmcpGbl rmcp("QzTestRM", 1, nullptr, 0, 2);
    rmcp.connectSubsystems(nullptr, 1);
    quelt_rmf2v::RMVerUpdGbl ver_upd(kObjects, 1, &rmcp, rmcp.getClusterName(),
                                     rmcp.getController(), "QzTestRM", rmcp.getNumNodes(), nullptr,
                                     0);
    auto* rccp = new quelt_rmf2v::RMRccp(&kClassDef, &rmcp, 0);
    rccp->createRCPs();
    // With QZTEST_LINK set, the manager also serves its class to clients
    // through this node's qznoxeld.
    if (getenv("QZTEST_LINK"))
      for (int i = 0; i < 2; ++i) rmcp.start(nullptr);
    Notify notify;
    rmcp.getNodeTable()->regNodeTableChanges(&notify);
    say("started " + hexId(rmcp.getNodeId()));

    const std::string fifo = quelt_cu::rootPath("/rm.cmd");
    FILE* commands = fopen(fifo.c_str(), "r+");  // r+: no end of file between writers
    if (!commands) return 2;
    char line[512];
    while (fgets(line, sizeof line, commands)) {
      std::string command(line);
      while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
        command.pop_back();
      const std::string verb = command.substr(0, command.find(' '));
      const std::string argument =
          command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);
      if (verb == "quit") break;
      if (verb == "define") {
        rm_attribute_value_t name{2, QZ_CHAR_PTR, {}};
        name.rm_value.ptr_char = const_cast<char*>(argument.c_str());
        DefineAnswer answer;
        rccp->defineResource(&answer, nullptr, &name, 1);
        say(answer.text);
      } else if (verb == "undefine") {
        UndefineAnswer answer;
        answer.text = "undefine error no such name";
        for (const auto& [row_name, handle] : rows(rccp->getResourceTable()))
          if (row_name == argument) rccp->undefineResources(&answer, nullptr, &handle, 1);
        say(answer.text);
      } else if (verb == "list") {
        std::string names;
        for (const auto& [row_name, handle] : rows(rccp->getResourceTable()))
          names += (names.empty() ? "" : ",") + row_name;
        say("list " + names);
      } else if (verb == "status") {
        say("status leader=" + hexId(ver_upd.getGroupLeaderNodeId()) +
            " ready=" + std::to_string(ver_upd.isReady(-1)) +
            " applied=" + std::to_string(ver_upd.getAppliedIndex()) +
            " rcps=" + std::to_string(rccp->getRcpCount()));
      } else if (verb == "target") {
        say("target " + hexId(rccp->getTargetNodeId(quelt_rmf2v::kRMClassDefine)));
      } else {
        say("unknown " + verb);
      }
    }
    rmcp.getNodeTable()->unregNodeTableChanges(&notify);
    fclose(commands);
    rmcp.cleanup();
  } catch (const std::exception& e) {
    std::cerr << "replicated_rm: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
