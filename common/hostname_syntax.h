// RFC 1123 host-name syntax, checked before a name from outside reaches the
// resolver: at most 253 characters (a single trailing dot not counted),
// labels of 1 to 63 letters, digits and hyphens that neither begin nor end
// with a hyphen.
#ifndef KELMO_COMMON_HOSTNAME_SYNTAX_H
#define KELMO_COMMON_HOSTNAME_SYNTAX_H

bool is_valid_host_name_syntax(const char* host_name);

#endif
