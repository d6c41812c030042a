// qzhostkey: this node's host token and the trusted host tokens of others,
// as an administrator exchanges them between nodes (a node serves another
// node's processes only once it trusts that node's token under its name).
//   qzhostkey token              prints this node's host token in hex (the
//                                host key pair is made on first use)
//   qzhostkey trust NAME HEX     trusts the token under the host name
//   qzhostkey forget NAME        forgets the token of the host name
// Under the state root of QUELT_ROOT, as every program of the node.
#include <cstdio>
#include <cstring>
#include <string>

#include "quelt/sec/sec.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qzhostkey token\n"
               "       qzhostkey trust NAME HEX\n"
               "       qzhostkey forget NAME\n");
  return 2;
}

int failed(const char* what, int code) {
  std::fprintf(stderr, "qzhostkey: %s (security library code %d)\n", what, code);
  return 1;
}

bool fromHex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high << 4 | low));
  }
  return !bytes->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "token") == 0) {
    sec_buffer_desc token{0, nullptr};
    if (int code = sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token); code != SEC_E_OK)
      return failed("this node's host token cannot be read", code);
    const auto* bytes = static_cast<const unsigned char*>(token.value);
    for (uint32_t i = 0; i < token.length; ++i) std::printf("%02x", bytes[i]);
    std::printf("\n");
    sec_release_buffer(&token);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "trust") == 0) {
    std::string bytes;
    if (!fromHex(argv[3], &bytes)) {
      std::fprintf(stderr, "qzhostkey: the token is not an even number of hex digits\n");
      return 2;
    }
    sec_buffer_desc token{static_cast<uint32_t>(bytes.size()), bytes.data()};
    if (int code = sec_store_host_token(argv[2], &token); code != SEC_E_OK)
      return failed("the token cannot be stored", code);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "forget") == 0) {
    if (int code = sec_delete_host_token(argv[2]); code != SEC_E_OK)
      return failed("no token is stored under that name", code);
    return 0;
  }
  return usage();
}
