// Base64 and armour, dotted OIDs, times, UTF-8 helpers, and X.500 names as
// text, with the published examples and the edge cases that matter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cipher/asn1_bytes.h"
#include "cipher/asn1_internal.h"
#include "cipher/text_internal.h"
#include "cipher/vrisk.h"
#include "cipher/x500_name_text.h"

namespace {

using kelmo_test::Attribute;
using kelmo_test::der;
using kelmo_test::Der;
using kelmo_test::hex;
using kelmo_test::name_of;

// The size query and the writing call must agree on the count, so a caller can allocate exactly
// what the first one returned.
std::string base64(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const int size = Vrisk_encodeBase64(bytes, static_cast<int>(text.size()), nullptr);
  std::string out(static_cast<size_t>(size), '?');
  EXPECT_EQ(Vrisk_encodeBase64(bytes, static_cast<int>(text.size()), out.data()), size);
  return out;
}

// The buffer is sized by the estimate and then cut to the count the decoder returns, since skipped
// characters can make the estimate larger than the result.
std::string unbase64(const std::string& text) {
  const int bound = Vrisk_decodeBase64(text.c_str(), -1, nullptr);
  std::string out(static_cast<size_t>(bound), '\0');
  const int size =
      Vrisk_decodeBase64(text.c_str(), -1, reinterpret_cast<unsigned char*>(out.data()));
  EXPECT_LE(size, bound) << text;
  out.resize(static_cast<size_t>(size));
  return out;
}

TEST(Base64, RfcExamplesAndSkippedCharacters) {
  const char* vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {"abc", "YWJj"},
                              {"ab", "YWI="},
                              {"a", "YQ=="}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64(v[0]), v[1]);
    EXPECT_EQ(unbase64(v[1]), v[0]);
  }
  // Blanks, tabs and line ends are passed over wherever they stand, even inside a group of four
  // characters.
  EXPECT_EQ(unbase64("YW Jj\r\n"), "abc");
  EXPECT_EQ(unbase64("Y\nWJ\tj"), "abc");
  // With a null output the estimate already takes the padding into account: 3, 2 and 1 bytes for
  // none, one and two "=". Unpadded "YQ" carries 12 bits, which is one whole byte and four bits
  // left over.
  EXPECT_EQ(Vrisk_decodeBase64("YWJj", 4, nullptr), 3);
  EXPECT_EQ(Vrisk_decodeBase64("YWI=", 4, nullptr), 2);
  EXPECT_EQ(Vrisk_decodeBase64("YQ==", 4, nullptr), 1);
  EXPECT_EQ(Vrisk_decodeBase64("YQ", 2, nullptr), 1);
  // The estimate never falls below what the decoder writes.
  for (const char* text : {"YWI", "YWJjYW=J", "YWJj\n=", "Y=W=J=j=Y=W=J=j="}) {
    const int bound = Vrisk_decodeBase64(text, -1, nullptr);
    unsigned char out[32];
    EXPECT_LE(Vrisk_decodeBase64(text, -1, out), bound) << text;
  }
  unsigned char small[2] = {0xEE, 0xEE};
  // With a capacity of 1 the decoder still returns the full size 3 but stores one byte. The 0xEE
  // behind it shows that nothing was written past the capacity.
  EXPECT_EQ(Vrisk_decodeBase64("YWJj", 4, small, 1), 3);
  EXPECT_EQ(small[0], 'a');
  EXPECT_EQ(small[1], 0xEE);
}

// Tries three capacities in turn: none and one byte too few both give the negated size, and the
// exact size gives it positive. The size counts the NUL at the end, which is removed so that
// callers compare the text alone.
std::string armour(const Der& data, const char* label) {
  const int length = static_cast<int>(data.size());
  const int needed = -Vrisk_encodeASCIIArmor(data.data(), length, label, nullptr, 0);
  std::string out(static_cast<size_t>(needed), '?');
  EXPECT_EQ(Vrisk_encodeASCIIArmor(data.data(), length, label, out.data(), needed - 1), -needed);
  EXPECT_EQ(Vrisk_encodeASCIIArmor(data.data(), length, label, out.data(), needed), needed);
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

TEST(Armour, LinesOf72AndTheEmptyBody) {
  // 54 bytes make 18 groups of three and so 72 characters, exactly one full line with no empty
  // line after it. The 55th byte opens a second line, "AA==".
  const std::string one_line = armour(Der(54, 0), "X");
  EXPECT_EQ(one_line, "-----BEGIN X-----\r\n" + std::string(72, 'A') + "\r\n-----END X-----\r\n");
  const std::string two_lines = armour(Der(55, 0), "X");
  EXPECT_EQ(two_lines,
            "-----BEGIN X-----\r\n" + std::string(72, 'A') + "\r\nAA==\r\n-----END X-----\r\n");
  const std::string empty = armour(Der(), "CERTIFICATE");
  EXPECT_EQ(empty, "-----BEGIN CERTIFICATE-----\r\n\r\n-----END CERTIFICATE-----\r\n");
  // The fixed part is 11 + 7 for the BEGIN line, 2 for the blank body line, 9 + 7 for the END line
  // and 1 for the NUL, together 37. The label adds its length twice.
  EXPECT_EQ(empty.size() + 1, 37 + 2 * std::strlen("CERTIFICATE"));
}

TEST(Armour, DecodingBlocksInTurnAndLabelChecks) {
  const std::string text =
      "junk\n-----BEGIN A B-----\nYWJj\n-----END A B-----\n"
      "-----BEGIN C-----\r\nYQ==\r\n-----END C-----";
  const char* label = nullptr;
  int label_length = 0;
  const char* after = nullptr;
  unsigned char out[16];
  // The bound counts the body with its line end: 3 * ((5 + 3) / 4).
  EXPECT_EQ(Vrisk_decodeASCIIArmor(text.c_str(), &label, &label_length, &after, nullptr, 0), -6);
  // Without an output the sign tells whether the capacity is enough: 6 bytes fit into 16, so the
  // bound comes back positive. The real decoding then returns 3, because the line end yields no
  // data.
  EXPECT_EQ(Vrisk_decodeASCIIArmor(text.c_str(), &label, &label_length, &after, nullptr, 16), 6);
  EXPECT_EQ(Vrisk_decodeASCIIArmor(text.c_str(), &label, &label_length, &after, out, 16), 3);
  // The label is a pointer with a length, not a string of its own, so the length has to be used to
  // end it.
  EXPECT_EQ(std::string(label, static_cast<size_t>(label_length)), "A B");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
  // The position left by the first call is both the input and the place for the new position,
  // which is how a caller walks through several blocks. The last END line has no line end, and the
  // position then rests on the NUL.
  EXPECT_EQ(Vrisk_decodeASCIIArmor(after, &label, &label_length, &after, out, 16), 1);
  EXPECT_EQ(std::string(label, static_cast<size_t>(label_length)), "C");
  EXPECT_EQ(*after, '\0');

  const char* mismatched = "-----BEGIN A-----\nYWJj\n-----END B-----\n";
  // The END label is compared with the BEGIN label when the caller asks for the label. With null
  // label pointers, as in the next call, the same text decodes to its 3 bytes.
  EXPECT_EQ(Vrisk_decodeASCIIArmor(mismatched, &label, &label_length, nullptr, out, 16),
            Vrisk_ERR_BAD_FORM);
  EXPECT_EQ(Vrisk_decodeASCIIArmor(mismatched, nullptr, nullptr, nullptr, out, 16), 3);
  // In turn: no BEGIN line, a control character in the label, four closing dashes, a blank after
  // them, no END line, a character after the END line, and a BEGIN line cut short. None of them
  // may change the output buffer.
  for (const char* bad :
       {"no armour", "-----BEGIN A\x01-----\nYWJj\n-----END A-----\n",
        "-----BEGIN A----\nYWJj\n-----END A-----\n", "-----BEGIN A----- \nYWJj\n-----END A-----\n",
        "-----BEGIN A-----\nYWJj\n", "-----BEGIN A-----\nYWJj\n-----END A-----x", "-----BEGIN A"}) {
    unsigned char untouched[4] = {1, 2, 3, 4};
    EXPECT_EQ(Vrisk_decodeASCIIArmor(bad, nullptr, nullptr, nullptr, untouched, 4),
              Vrisk_ERR_BAD_FORM)
        << bad;
    EXPECT_EQ(hex(untouched, 4), "01 02 03 04");
  }
}

TEST(OidText, DottedDecimalIncludingLargeSecondArcs) {
  struct Case {
    const char* element;
    const char* text;
  };
  // The first number holds 40 times the first arc plus the second, and the first arc stops at 2.
  // So 88 37 is 8 * 128 + 55 = 1079, and 1079 - 80 gives 2.999, while 27 is 39 and gives 0.39.
  const Case cases[] = {
      {"06 03 55 04 03", "2.5.4.3"}, {"06 06 2A 86 48 86 F7 0D", "1.2.840.113549"},
      {"06 03 88 37 03", "2.999.3"}, {"06 01 7F", "2.47"},
      {"06 02 81 00", "2.48"},       {"06 01 27", "0.39"},
  };
  for (const Case& c : cases) {
    Der element = der(c.element);
    char text[64];
    EXPECT_EQ(asn1_oid2str(element.data(), text, 64), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
  Der element = der("06 06 2A 86 48 86 F7 0D");
  char cut[6];
  // The return value is the length of the whole text, 14 without its NUL, even though six bytes
  // hold just "1.2.8" and the NUL. A caller sees the cut by comparing it with the capacity.
  EXPECT_EQ(asn1_oid2str(element.data(), cut, 6), 14);
  EXPECT_STREQ(cut, "1.2.8");
  // Refused are an empty OID, a last byte that announces another one (80, and 86 after 2A), a tag
  // other than 06, and a number that starts with the padding byte 80.
  for (const char* bad : {"06 00", "06 01 80", "06 02 2A 86", "04 01 2A", "06 02 80 01"}) {
    Der malformed = der(bad);
    char text[16];
    EXPECT_EQ(asn1_oid2str(malformed.data(), text, 16), Vrisk_ERR_TEMPLATE_MISMATCH) << bad;
  }
  // The last argument limits how many bytes may be read. The element has 8, so a limit of 5
  // refuses it although its own length byte is consistent.
  EXPECT_EQ(asn1_oid2str(element.data(), cut, 6, 5), Vrisk_ERR_TEMPLATE_MISMATCH);
}

// The length goes into a single byte, so the text must stay below 128 characters for the element
// to be valid DER.
Der time_element(int tag, const std::string& text) {
  Der element(text.size() + 2);
  element[0] = static_cast<unsigned char>(tag);
  element[1] = static_cast<unsigned char>(text.size());
  std::memcpy(element.data() + 2, text.data(), text.size());
  return element;
}

TEST(Time, CalendarFieldsInUtc) {
  struct Case {
    int tag;
    const char* text;
    const char* normalized;
    int millisecond;
  };
  // Tag 17 is UTCTime with a two-digit year, where 49 means 2049 and 50 means 1950; tag 18 is
  // GeneralizedTime with four digits. An offset is subtracted to reach UTC: 00:00 at +0130 on 1
  // January 2000 becomes 22:30 on 31 December 1999. The February cases cross a month end in the
  // leap year 2000 and in 2100, which has no 29th.
  const Case cases[] = {
      {0x17, "491231235959Z", "20491231235959", 0},
      {0x17, "500101000000Z", "19500101000000", 0},
      {0x17, "9912312359Z", "19991231235900", 0},
      {0x17, "0001010000+0130", "19991231223000", 0},
      {0x18, "20000229233000-0100", "20000301003000", 0},
      {0x18, "20000229233000.5Z", "20000229233000", 500},
      {0x18, "20240101000000,123Z", "20240101000000", 123},
      {0x18, "21000228233000-0100", "21000301003000", 0},
      {0x18, "20240301001500+0030", "20240229234500", 0},
      {0x18, "19991231233000-0100", "20000101003000", 0},
      {0x18, "20000101000000", "20000101000000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Der element = time_element(c.tag, c.text);
    // Fourteen digits and the NUL. A fraction of a second does not appear in this text; it is
    // found in fields[6] as milliseconds, so ".5" gives 500.
    char normalized[15];
    EXPECT_EQ(asn1_normalizeTime(element.data(), normalized), 0);
    EXPECT_STREQ(normalized, c.normalized);
    uint16_t fields[asn1_TIME_FIELDS];
    EXPECT_EQ(asn1_parseTime(element.data(), fields, static_cast<int>(element.size())), 0);
    EXPECT_EQ(fields[6], c.millisecond);
  }
  struct Bad {
    int tag;
    const char* text;
    int code;
  };
  // Month 13 is reported as Vrisk_ERR_BAD_LENGTH, the other faults as Vrisk_ERR_TEMPLATE_MISMATCH.
  // Among those are second 60, 29 February 1900, a fraction of four digits, and a time in year 0
  // whose offset would carry it into the year before.
  const Bad bad[] = {
      {0x04, "491231235959Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "49123123", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "49A231235959Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "4912312359595Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491331235959Z", Vrisk_ERR_BAD_LENGTH},
      {0x17, "490230235959Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491231245959Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491231236059Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491231235960Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491231235959ZZ", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491231235959+A100", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x17, "491231235959+2400", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x18, "20000229233000.Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x18, "20000229233000.1234Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x18, "19000229233000Z", Vrisk_ERR_TEMPLATE_MISMATCH},
      {0x18, "00000101000000+0100", Vrisk_ERR_TEMPLATE_MISMATCH},
  };
  for (const Bad& b : bad) {
    Der element = time_element(b.tag, b.text);
    uint16_t fields[asn1_TIME_FIELDS];
    EXPECT_EQ(asn1_parseTime(element.data(), fields), b.code) << b.text;
  }
  // "4912312359" is ten digits and nothing after: minutes resolution, UTC.
  Der short_form = time_element(0x17, "4912312359");
  uint16_t fields[asn1_TIME_FIELDS];
  EXPECT_EQ(asn1_parseTime(short_form.data(), fields), 0);
  // The element is 12 bytes long, so a limit of 5 cuts it and the parser must refuse it.
  EXPECT_EQ(asn1_parseTime(short_form.data(), fields, 5), Vrisk_ERR_TEMPLATE_MISMATCH);
}

// Deleter for the strings that wc2utf8 and utf8dup return. They are released with free, so the
// default delete of unique_ptr would not match.
struct Freed {
  void operator()(char* p) const { std::free(p); }
};

TEST(Utf8, WideToUtf8AndHelpers) {
  // Big-endian 16-bit units: "A", U+00E9, U+20AC and a zero unit. They need one, two and three
  // bytes in UTF-8.
  const unsigned char units[] = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0x00, 0x00};
  // The length counts bytes, not units, so 6 covers the three characters. With -1 the zero unit
  // ends the text, and both calls must give the same string.
  std::unique_ptr<char, Freed> text(wc2utf8(units, 6));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(text.get()), std::strlen(text.get()) + 1),
            "41 C3 A9 E2 82 AC 00");
  std::unique_ptr<char, Freed> to_zero(wc2utf8(units, -1));
  EXPECT_STREQ(to_zero.get(), text.get());
  // Three bytes are one unit and a half; the half is dropped. Length 0 below gives an allocated
  // empty string, not null.
  std::unique_ptr<char, Freed> odd(wc2utf8(units, 3));
  EXPECT_STREQ(odd.get(), "A");
  std::unique_ptr<char, Freed> empty(wc2utf8(units, 0));
  EXPECT_STREQ(empty.get(), "");
  std::unique_ptr<char, Freed> copy(utf8dup("h\xC3\xA9"));
  EXPECT_STREQ(copy.get(), "h\xC3\xA9");
  // Counts bytes, not characters: 1 + 2 + 3 = 6.
  EXPECT_EQ(utf8len("h\xC3\xA9\xE2\x82\xAC"), 6);
  EXPECT_EQ(utf8len("a\xE2\x82"), 3);  // a sequence cut by the NUL ends there

  char buffer[4] = {'?', '?', '?', '?'};
  // The cursor starts at position 0 with room for 4 bytes. The position goes on counting what the
  // whole text would need after the buffer is full, so 2 + 3 = 5 here, and 6 with the NUL.
  text_cursor out{buffer, 0, 4};
  append_string(&out, "ab");
  append_utf8char(&out, 0x20AC);  // three bytes do not fit after two
  EXPECT_EQ(out.position, 5);
  append_utf8char(&out, 0x10000);  // beyond 16 bits: ignored
  EXPECT_EQ(append_nul(&out), 6);
  EXPECT_STREQ(buffer, "ab");  // cut where the character did not fit, not after stale bytes

  unsigned char bytes[] = {1, 2, 3, 4, 5};
  Vrisk_item_t item{bytes, 5};
  // The second argument is the number of leading bytes left in place: 01 stays and the four bytes
  // after it are reversed.
  buf_reverse(&item, 1);
  EXPECT_EQ(hex(bytes, 5), "01 05 04 03 02");
}

std::string name_text(const Der& name) {
  return kelmo_test::x500_text(name.data());
}

constexpr const char* kC = "55 04 06";
constexpr const char* kO = "55 04 0A";
constexpr const char* kCN = "55 04 03";

TEST(X500Name, Rfc2253Text) {
  // The encoding goes from country to common name, while the text starts with the last RDN.
  EXPECT_EQ(name_text(name_of({{kC, 0x13, "US"}, {kO, 0x0C, "Org1"}, {kCN, 0x0C, "Test"}})),
            "CN=Test,O=Org1,C=US");
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, "a,b"}})), "CN=a\\,b");
  // "#" is escaped at the start alone, where it would announce a hex value. In the same way a
  // blank is escaped at either end but not in the middle.
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, "#x"}})), "CN=\\#x");
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, "x#"}})), "CN=x#");
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, " a b "}})), "CN=\\ a b\\ ");
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, "<a>;+\"\\"}})), "CN=\\<a\\>\\;\\+\\\"\\\\");
  // Control characters become a backslash and two hex digits. The length 4 is given so that the
  // final NUL belongs to the value.
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, std::string("a\nb\0", 4)}})), "CN=a\\0Ab\\00");
  // The fourth field, true, puts the attribute into the same RDN as the one before it. RDNs are
  // reversed in the text, but the attributes within one keep their encoded order.
  EXPECT_EQ(name_text(name_of({{kO, 0x0C, "x"}, {kCN, 0x0C, "a"}, {"55 04 0B", 0x0C, "b", true}})),
            "CN=a+OU=b,O=x");
  // Types: hashed names, 2.5.4.x short names, dotted OIDs.
  EXPECT_EQ(name_text(name_of({{"2A 86 48 86 F7 0D 01 09 01", 0x16, "a@b"},
                               {"09 92 26 89 93 F2 2C 64 01 19", 0x16, "com"},
                               {"55 04 41", 0x0C, "p"},
                               {"55 04 0D", 0x0C, "d"},
                               {"2A 86 48 86 F7 0D 01 09 02", 0x0C, "u"}})),
            "1.2.840.113549.1.9.2=u,2.5.4.13=d,pseudonym=p,dc=com,EMAIL=a@b");
  // Value types: UTF-8, BMP, Latin-1 bytes, and "#" hex for others.
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, "\xC3\xA9\xE2\x82\xAC"}})), "CN=\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(name_text(name_of({{kCN, 0x1E, std::string("\0A\x20\xAC", 4)}})), "CN=A\xE2\x82\xAC");
  // A T61String byte is taken as the code point of the same number, so E9 becomes U+00E9, two
  // bytes in UTF-8.
  EXPECT_EQ(name_text(name_of({{kCN, 0x14, "\xE9"}})), "CN=\xC3\xA9");
  // A value of a non-string type is written as "#" and the hex of its whole element, tag and
  // length included: 04 02 01 FF.
  EXPECT_EQ(name_text(name_of({{kCN, 0x04, "\x01\xFF"}})), "CN=#040201FF");
  // C3 lacks its second byte, so it is taken by itself as U+00C3 and written as C3 83.
  EXPECT_EQ(name_text(name_of({{kCN, 0x0C, "\xC3"}})), "CN=\xC3\x83");  // cut sequence
  EXPECT_EQ(name_text(name_of({})), "");
}

TEST(X500Name, Rfc2253Examples) {
  // The examples of RFC 2253 section 5, encoded C first as a directory would.
  EXPECT_EQ(name_text(name_of(
                {{kC, 0x13, "GB"}, {kO, 0x13, "Isode Limited"}, {kCN, 0x13, "Steve Kille"}})),
            "CN=Steve Kille,O=Isode Limited,C=GB");
  EXPECT_EQ(name_text(name_of({{kC, 0x13, "US"},
                               {kO, 0x13, "Widget Inc."},
                               {"55 04 0B", 0x13, "Sales"},
                               {kCN, 0x13, "J. Smith", true}})),
            "OU=Sales+CN=J. Smith,O=Widget Inc.,C=US");
  EXPECT_EQ(name_text(name_of(
                {{kC, 0x13, "GB"}, {kO, 0x13, "Sue, Grabbit and Runn"}, {kCN, 0x13, "L. Eagle"}})),
            "CN=L. Eagle,O=Sue\\, Grabbit and Runn,C=GB");
  EXPECT_EQ(
      name_text(name_of({{kC, 0x13, "GB"}, {kO, 0x13, "Test"}, {kCN, 0x13, "Before\rAfter"}})),
      "CN=Before\\0DAfter,O=Test,C=GB");
  // 8B 3A is 11 * 128 + 58 = 1466. The type has no short name, so it stays dotted, and the OCTET
  // STRING "Hi" appears as its element 04 02 48 69.
  EXPECT_EQ(name_text(name_of(
                {{kC, 0x13, "GB"}, {kO, 0x13, "Test"}, {"2B 06 01 04 01 8B 3A 00", 0x04, "Hi"}})),
            "1.3.6.1.4.1.1466.0=#04024869,O=Test,C=GB");
  EXPECT_EQ(name_text(name_of({{"55 04 04", 0x0C, "Lu\xC4\x8Di\xC4\x87"}})),
            "SN=Lu\xC4\x8Di\xC4\x87");
}

// Characters beyond U+FFFF in every wide form, and the surrogates that
// carry none: the name text and the component give the character itself
// (four UTF-8 bytes) and U+FFFD in place of a lone surrogate.
TEST(X500Name, EveryCharacterIsKept) {
  const std::string smiley = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    int tag;
    std::string value;
    std::string text;       // after "CN="
    std::string component;  // unescaped
  };
  // In BMPString (1E) a surrogate pair gives one character: D83D DE00 is 10000 + F400 + 200 =
  // 1F600 in hex. After D83D D83D DE00 the first unit stands alone and is replaced, and the second
  // still pairs with the third. UniversalString (1C) units above 10FFFF or in the surrogate range
  // are replaced one by one.
  const Case cases[] = {
      {0x0C, "a" + smiley + "b", "a" + smiley + "b", "a" + smiley + "b"},
      {0x0C, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      // Past U+10FFFF and an encoded surrogate: no character.
      {0x0C, "\xF4\x90\x80\x80", replacement, replacement},
      {0x0C, "\xED\xA0\x80", replacement, replacement},
      // A four-byte sequence cut by the end: its bytes one by one.
      {0x0C, "a\xF0\x9F\x98", "a\xC3\xB0\xC2\x9F\xC2\x98", "a\xC3\xB0\xC2\x9F\xC2\x98"},
      {0x1E, std::string("\0a\xD8\x3D\xDE\x00\0b", 8), "a" + smiley + "b", "a" + smiley + "b"},
      {0x1E, std::string("\xD8\x3D\0b", 4), replacement + "b", replacement + "b"},
      {0x1E, std::string("\xDE\x00\0b", 4), replacement + "b", replacement + "b"},
      {0x1E, std::string("\0a\xD8\x3D", 4), "a" + replacement, "a" + replacement},
      {0x1E, std::string("\xD8\x3D\xD8\x3D\xDE\x00", 6), replacement + smiley,
       replacement + smiley},
      {0x1C, std::string("\0\0\0a\0\x01\xF6\0\0\0\0,", 12), "a" + smiley + "\\,",
       "a" + smiley + ","},
      {0x1C, std::string("\0\x11\0\0\0\0\xD8\0", 8), replacement + replacement,
       replacement + replacement},
      {0x1C, std::string("\0\0\0a\0\0", 6), "a", "a"},  // a partial unit is dropped
  };
  for (const Case& c : cases) {
    const Der name = name_of({{kCN, c.tag, c.value}});
    SCOPED_TRACE(hex(name));
    EXPECT_EQ(name_text(name), "CN=" + c.text);
    char component[32];
    // The result counts the terminating NUL, hence size + 1. The component is the bare value, so
    // the comma that the name text escapes has no backslash here.
    EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), "2.5.4.3", 0, component, 32),
              static_cast<int>(c.component.size() + 1));
    EXPECT_EQ(component, c.component);
  }
  // A four-byte character that does not fit is left out whole.
  const Der name = name_of({{kCN, 0x0C, "a" + smiley}});
  char cut[8];
  // The whole text needs 4 + 4 + 1 = 9 bytes, and that is returned although the buffer takes 6.
  // After "CN=a" there is no room for four bytes and the NUL, so the text ends there.
  EXPECT_EQ(Vrisk_x500name_utf8(name.data(), cut, 6), 9);
  EXPECT_STREQ(cut, "CN=a");
  EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), "2.5.4.3", 0, cut, 4), 6);
  EXPECT_STREQ(cut, "a");
  // The 16-bit writer still takes code points up to U+FFFF only.
  char bytes[8] = "xxxxxxx";
  text_cursor out{bytes, 0, 8};
  // Both writers return the cursor position. It stays 0 when the 16-bit writer ignores the
  // character, and it stays 4 when append_codepoint is given a value past U+10FFFF.
  EXPECT_EQ(append_utf8char(&out, 0x1F600), 0);
  EXPECT_EQ(append_codepoint(&out, 0x1F600), 4);
  EXPECT_EQ(append_codepoint(&out, 0x110000), 4);
  EXPECT_EQ(std::string(bytes, 4), smiley);
}

TEST(X500Name, CutTextMalformedNamesAndNull) {
  const Der name = name_of({{kC, 0x13, "US"}, {kCN, 0x0C, "Test"}});
  char cut[6];
  // "CN=Test,C=US" has 12 characters, so 13 with the NUL is returned while the buffer keeps five
  // characters. A null name is no error: it gives 0 and an empty string.
  EXPECT_EQ(Vrisk_x500name_utf8(name.data(), cut, 6), 13);
  EXPECT_STREQ(cut, "CN=Te");
  EXPECT_EQ(Vrisk_x500name_utf8(nullptr, cut, 6), 0);
  EXPECT_STREQ(cut, "");
  // Refused are lengths that run past the enclosing element, a SET without attributes, an outer
  // tag other than 30, and an attribute without type and value. The text starts as "x" so that the
  // check shows it is emptied on failure.
  for (const char* bad :
       {"30 03 31 01 30", "30 02 31 00", "30 05 31 03 30 01 06", "31 00", "30 04 31 02 30 00"}) {
    Der malformed = der(bad);
    char text[8] = "x";
    EXPECT_LT(Vrisk_x500name_utf8(malformed.data(), text, 8), 0) << bad;
    EXPECT_STREQ(text, "") << bad;
  }
  // Many RDNs are written last first in batches.
  std::vector<Attribute> many;
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    many.push_back({kCN, 0x0C, std::to_string(i)});
    // Each new entry goes in front of the earlier ones, which gives the reversed order: after two
    // rounds the text is "CN=1,CN=0".
    expected = "CN=" + std::to_string(i) + (i ? "," : "") + expected;
  }
  EXPECT_EQ(name_text(name_of(many)), expected);
}

TEST(X500Name, ComponentByTypeAndOccurrence) {
  const Der name = name_of({{kC, 0x13, "US"},
                            {"55 04 0B", 0x0C, "first"},
                            {"55 04 0B", 0x1E, std::string("\0s\0\xE9", 4)},
                            {kCN, 0x0C, "a,\xC3\xA9"},
                            {kO, 0x14, "\xE9"}});
  struct Case {
    const char* type;
    int n;
    int capacity;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {"2.5.4.11", 0, 32, 6, "first"},
      {"2.5.4.11", 1, 32, 4, "s\xC3\xA9"},  // BMPString
      {"2.5.4.11", 2, 32, Vrisk_ERR_NOT_FOUND, nullptr},
      {"2.5.4.3", 0, 32, 5, "a,\xC3\xA9"},  // UTF8String, no escaping
      {"2.5.4.10", 0, 32, 3, "\xC3\xA9"},   // T61String byte as U+00E9
      {"2.5.4.6", 0, 2, 3, "U"},
      {"2.5.4.7", 0, 32, Vrisk_ERR_NOT_FOUND, nullptr},
  };
  char text[32];
  for (const Case& c : cases) {
    EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), c.type, c.n, text, c.capacity), c.result)
        << c.type << " " << c.n;
    if (c.text != nullptr) {
      EXPECT_STREQ(text, c.text);
    }
  }

  // A null name, a null type, a negative index and a capacity of 0 all give the same code. None of
  // them is reported as not found.
  EXPECT_EQ(Vrisk_x500name_component_utf8(nullptr, "2.5.4.3", 0, text, 32), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), nullptr, 0, text, 32),
            Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), "2.5.4.3", -1, text, 32),
            Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), "2.5.4.3", 0, text, 0),
            Vrisk_ERR_UNSUPPORTED);
  // Each arc 16383 takes two bytes in an OID, so the 80 of them and the first byte make 161
  // content bytes. That is refused as too long, while "9.1" is refused because a first arc can be
  // at most 2.
  std::string long_type = "1.2";
  for (int i = 0; i < 80; ++i) long_type += ".16383";
  EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), long_type.c_str(), 0, text, 32),
            Vrisk_ERR_BAD_LENGTH);
  EXPECT_EQ(Vrisk_x500name_component_utf8(name.data(), "9.1", 0, text, 32), Vrisk_ERR_BAD_ARGUMENT);
  // The internal form stays within the length it is given.
  const int whole = static_cast<int>(name.size());
  EXPECT_EQ(x500name_component(name.data(), whole, "2.5.4.6", 0, text, 32), 3);
  // C is the first RDN and lies well within the shortened range, but the outer SEQUENCE now
  // reaches one byte past the limit, so the whole name is refused.
  EXPECT_EQ(x500name_component(name.data(), whole - 1, "2.5.4.6", 0, text, 32),
            Vrisk_ERR_TEMPLATE_MISMATCH);
}

TEST(Attributes, FindByTypeAndValueIndex) {
  // [0] { challengePassword {"pw"}, extensionRequest {SEQ{}, SEQ{05 00}} }
  Der list =
      der("A0 24 30 0F 06 09 2A 86 48 86 F7 0D 01 09 07 31 02 13 00"
          " 30 11 06 09 2A 86 48 86 F7 0D 01 09 0E 31 04 30 00 30 00");
  list[18] = 0x00;
  // The outer element has 38 content bytes, 40 with its header, and holds two attributes of 19
  // bytes each, at offsets 2 and 21. The calls below rely on these numbers.
  Der fixed =
      der("A0 26 30 11 06 09 2A 86 48 86 F7 0D 01 09 07 31 04 13 02 70 77"
          " 30 11 06 09 2A 86 48 86 F7 0D 01 09 0E 31 04 30 00 05 00");
  const Der password = der("06 09 2A 86 48 86 F7 0D 01 09 07");
  const Der extensions = der("06 09 2A 86 48 86 F7 0D 01 09 0E");
  const Der missing = der("06 09 2A 86 48 86 F7 0D 01 09 03");
  unsigned char* found = nullptr;
  // The result is the size of the value element including its header, and found points to its tag.
  // The index picks a value within the SET: -1 is returned when the type is there but the index is
  // too high, -2 when the type is missing.
  EXPECT_EQ(Vrisk_asn1_findAttribute(fixed.data(), password.data(), 0, &found), 4);
  EXPECT_EQ(hex(found, 4), "13 02 70 77");
  EXPECT_EQ(Vrisk_asn1_findAttribute(fixed.data(), password.data(), 1, &found), -1);
  EXPECT_EQ(Vrisk_asn1_findAttribute(fixed.data(), extensions.data(), 1, &found), 2);
  EXPECT_EQ(hex(found, 2), "05 00");
  // Index -1 asks for the whole attribute instead of one of its values: 19 bytes starting at
  // offset 21.
  EXPECT_EQ(Vrisk_asn1_findAttribute(fixed.data(), extensions.data(), -1, &found), 19);
  EXPECT_EQ(found, fixed.data() + 21);
  EXPECT_EQ(Vrisk_asn1_findAttribute(fixed.data(), missing.data(), 0, &found), -2);
  // This form is told how many bytes may be read, 40 being the entire list, and how long the type
  // element is, 11. One byte less and the list is refused, even though the wanted attribute ends
  // at offset 21.
  EXPECT_EQ(asn1_findAttributeIn(fixed.data(), 40, password.data(), 11, 0, &found), 4);
  EXPECT_EQ(asn1_findAttributeIn(fixed.data(), 39, password.data(), 11, 0, &found),
            Vrisk_ERR_TEMPLATE_MISMATCH);
  Der truncated = fixed;
  // With 37 content bytes the second attribute ends one byte beyond the list. The search for a
  // missing type has to walk over both attributes, so it meets this and gives an error instead of
  // -2.
  truncated[1] = 0x25;
  EXPECT_EQ(Vrisk_asn1_findAttribute(truncated.data(), missing.data(), 0, &found),
            Vrisk_ERR_TEMPLATE_MISMATCH);
}

}  // namespace
