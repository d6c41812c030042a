// What qzrsrc reads off its command line before CLI11 parses it: whether
// --json is given (so that even a usage error is printed as JSON) and the
// subcommand word, so that an unknown one is called unknown.
#ifndef QUELT_TOOLS_COMMAND_LINE_H
#define QUELT_TOOLS_COMMAND_LINE_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qzrsrc {

bool jsonRequested(int argc, char** argv);

// The first word that is not a global option (--json, --host NAME,
// --host=NAME), or nothing when there is none or help or the version is
// asked for first.
std::optional<std::string> subcommandWord(int argc, char** argv);

// The message for a word that names no subcommand, with the nearest one.
std::string unknownSubcommand(const std::string& word, const std::vector<std::string>& known);

// Prints an error on standard error: "MESSAGE" as it stands, or under
// --json one object {"error": MESSAGE, "exit": STATUS, ...extra}.
void printError(bool as_json, const std::string& message, int status,
                const nlohmann::json& extra = nlohmann::json::object());

}  // namespace qzrsrc

#endif
