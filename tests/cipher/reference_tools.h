// Test helper: the openssl command-line tool and Python as independent
// references for the ASN.1 codec and the text encodings. Every file lives
// under a temporary state root.
#ifndef KELMO_TESTS_CIPHER_REFERENCE_TOOLS_H
#define KELMO_TESTS_CIPHER_REFERENCE_TOOLS_H

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_root.h"

namespace kelmo_test {

inline const std::string kOpenssl = "/usr/bin/openssl";
// The system interpreter, which has the pyasn1 package (python3-pyasn1).
inline const std::string kPython = "/usr/bin/python3";

class ReferenceTools {
 public:
  // Runs a tool; fails the test when it does not exit with 0.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    const ProgramOutcome outcome = runProgram(
        program, args, {}, root_.at("/run-" + std::to_string(runs_++)), std::chrono::seconds(60));
    EXPECT_EQ(outcome.exit, 0) << program << " " << (args.empty() ? "" : args[0]) << ": "
                               << outcome.err;
    return outcome.out;
  }
  std::string openssl(const std::vector<std::string>& args) { return run(kOpenssl, args); }
  // Runs a Python program given as text with its arguments.
  std::string python(const std::string& program, const std::vector<std::string>& args = {}) {
    const std::string file = "/script-" + std::to_string(runs_) + ".py";
    root_.write(file, program);
    std::vector<std::string> all{at(file)};
    all.insert(all.end(), args.begin(), args.end());
    return run(kPython, all);
  }
  std::string at(const std::string& name) const { return root_.at(name); }
  std::string read(const std::string& name) const { return root_.read(name); }
  void write(const std::string& name, const std::string& content) const {
    root_.write(name, content);
  }

 private:
  TempRoot root_;
  int runs_ = 0;
};

// The lines of a text.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The blank-separated words of each line a Python program prints.
inline std::vector<std::vector<std::string>> python_records(ReferenceTools& tools,
                                                            const std::string& program,
                                                            const std::vector<std::string>& args) {
  std::vector<std::vector<std::string>> records;
  for (const std::string& line : lines_of(tools.python(program, args))) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    records.push_back(words);
  }
  return records;
}

// "key=value" lines (as openssl prints fields) as a map.
inline std::map<std::string, std::string> fields_of(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines_of(text)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

}  // namespace kelmo_test

#endif
