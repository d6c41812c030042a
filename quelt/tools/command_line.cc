/*
 * Scans argv by plain string comparison ahead of the full parse, and shapes error messages into
 * text or one JSON line that early and late failures share.
 */
#include "command_line.h"

#include <cstring>
#include <iostream>

#include "name_hints.h"

namespace qzrsrc {

bool jsonRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

std::optional<std::string> subcommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--json" || word.rfind("--host=", 0) == 0) continue;
    if (word == "--host") {
      // Steps over the host's name, so in --host node1 list the word is list.
      ++i;
      continue;
    }
    // Another dash word ends the search, leaving its judgement to the full parse.
    if (!word.empty() && word[0] == '-') return std::nullopt;
    return word;
  }
  return std::nullopt;
}

std::string unknownSubcommand(const std::string& word, const std::vector<std::string>& known) {
  return "qzrsrc: " + word + " is an unknown subcommand" + didYouMean(word, known) +
         " (qzrsrc --help lists them)";
}

void printError(bool as_json, const std::string& message, int status, const nlohmann::json& extra) {
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!as_json) {
    std::cerr << text << "\n";
    return;
  }
  nlohmann::json out = {{"error", text}, {"exit", status}};
  // An extra field named error or exit replaces the one set above.
  for (const auto& [key, value] : extra.items()) out[key] = value;
  std::cerr << out.dump() << "\n";
}

}  // namespace qzrsrc
