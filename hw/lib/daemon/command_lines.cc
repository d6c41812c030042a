/*
 * Runs a command through CmdExec and splits its captured standard output into lines for the
 * caller.
 */
#include "command_lines.h"

#include <stdlib.h>

#include <sstream>

#include "common/CmdExec.h"

bool command_lines(const std::vector<std::string>& words, std::vector<std::string>* lines) {
  // The pointers borrow from words, which must hold at least the command name and stay unchanged
  // during the run.
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  CmdExec runner;
  char* out = nullptr;
  char* err = nullptr;
  int status = runner.Execute(words[0].c_str(), argv.data(), quelt_base::CCOMMAND_CAPTURE_OUTPUT,
                              &out, &err);
  free(err);
  if (status == CmdExec::kNotRunStatus && !out) return false;
  std::istringstream stream(out ? out : "");
  free(out);
  std::string line;
  while (std::getline(stream, line)) lines->push_back(line.substr(0, 254));
  return true;
}
