// Reading the access-control file: stanzas, entries and what carries nothing.
#include "quelt/noxel/acl_file.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_root.h"

namespace {

using qznoxel::AclEntry;
using qznoxel::AclStanza;

// The stray entry, comment lines and blank lines leave no trace in the result, and a heading keeps
// just its first word.
TEST(AclFile, ParsesStanzasAndSkipsWhatCarriesNothing) {
  std::istringstream in(
      "\tstray\t* r # an entry before any stanza\n"
      "Vorda.ManagedNode trailing words\n"
      "\t                 root@LOCALHOST\t* rw # root on this node always has access\n"
      "# a comment inside the stanza\n"
      "   \t \n"
      "\n"
      "\tUNAUTHENT\tC rw\n"
      " node1\tR\n"
      "1starts-with-a-digit\t* r\n"
      "OTHER\n"
      "\t\x01\xff binary\n");
  // Leading white space or a leading digit makes a line an entry. Columns that are absent become
  // empty strings, so " node1\tR" gives node1, R and two empty fields.
  std::vector<AclStanza> want = {
      {"Vorda.ManagedNode",
       {{"root@LOCALHOST", "*", "rw", "root on this node always has access"},
        {"UNAUTHENT", "C", "rw", ""},
        {"node1", "R", "", ""},
        {"1starts-with-a-digit", "*", "r", ""}}},
      {"OTHER", {{"\x01\xff", "binary", "", ""}}},
  };
  EXPECT_EQ(qznoxel::parseAcls(in), want);
}

// Covers both outcomes of one path: absent, then present with two headings that count as stanzas
// although they have no entries.
TEST(AclFile, AMissingFileGivesTheReason) {
  kelmo_test::TempRoot root;
  std::string failure;
  EXPECT_FALSE(qznoxel::readAclFile(root.at("/var/qz/cfg/qznoxel.acls"), &failure));
  EXPECT_NE(failure.find("No such file"), std::string::npos) << failure;
  root.write("/var/qz/cfg/qznoxel.acls", "A\nB\n");
  auto read = qznoxel::readAclFile(root.at("/var/qz/cfg/qznoxel.acls"), &failure);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
}

}  // namespace
