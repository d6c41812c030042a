// qzrsrc's peer-domain commands: they make and change this node's membership
// file (and the domain name in node.conf) and show the domain as this node
// knows it. Every node of a domain gets the same membership, so an
// administrator runs the same command on each node (or copies the file).
#ifndef QUELT_TOOLS_DOMAIN_COMMANDS_H
#define QUELT_TOOLS_DOMAIN_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>

namespace quelt_tools {

// Adds "domain" and its subcommands to the app; the chosen one sets run.
// json_output and host are read when the command runs.
void addDomainCommands(CLI::App& app, const bool& json_output, const std::string& host,
                       std::function<int()>& run);

}  // namespace quelt_tools

#endif
