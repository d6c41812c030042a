// The node-table file: the store's whole state as text lines, written
// atomically (a temporary file in the same directory, flushed, then renamed
// over the old one) so a crash leaves either the old state or the new one.
//
//   noxel-node-tables 1
//   distinguished <0|1>
//   heartbeat <frequency> <sensitivity>
//   node <id> <host> <name count> <names...> <address count> <addresses...>
//   group <name> <member count> <members...>
//   end
//
// Texts are escaped so that each is one space-free token: bytes up to 0x20,
// 0x7f and '%' become "%XX". The "end" line tells a complete file from a cut
// one.
#ifndef QUELT_DI_NODE_TABLE_FILE_H
#define QUELT_DI_NODE_TABLE_FILE_H

#include <string>
#include <string_view>

#include "quelt/di/node_table_store.h"

namespace quelt_di {

std::string encodeNodeTables(const NodeTableState& state);

// The lines one at a time, as the file and the change log (node_table_log.h)
// write them, each ended by a newline.
void appendNodeLine(std::string& out, const ManagedNodeEntry& node);
void appendGroupLine(std::string& out, const NodeGroupEntry& group);
void appendDeletedGroupLine(std::string& out, const std::string& name);
void appendSettingsLines(std::string& out, bool distinguished, const HeartbeatTuning& tuning);
// Applies one line (without its newline) to state. With replace (the change
// log), a node or group line replaces an entry of the same key, and
// "delnode ID" and "delgroup NAME" remove one; without it (the file), a
// repeated key is an error. False with *reason set for a bad line.
bool decodeNodeTableLine(std::string_view line, NodeTableState* state, bool replace,
                         std::string* reason);
// Parses a whole file's text. On failure the detail names the line at fault.
Result decodeNodeTables(std::string_view text, NodeTableState* state);

// Reads and decodes the file. *found tells whether its text was read: a
// missing file succeeds with an empty state and *found false; a failure with
// *found true means the text was read but is corrupt.
Result readNodeTableFile(const std::string& path, NodeTableState* state, bool* found);
// Encodes and writes the file atomically, creating its directory.
Result writeNodeTableFile(const std::string& path, const NodeTableState& state);

}  // namespace quelt_di

#endif
