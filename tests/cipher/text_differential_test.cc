// Text encodings against independent references: base64 against Python's
// base64 module, armour against `openssl base64` and PEM files, and names as
// RFC 2253 text against `openssl x509 -nameopt RFC2253`.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "cipher/asn1_bytes.h"
#include "cipher/reference_tools.h"
#include "cipher/vrisk.h"

namespace {

using kelmo_test::der;
using kelmo_test::Der;
using kelmo_test::element;
using kelmo_test::hex;
using kelmo_test::name_of;
using kelmo_test::python_records;
using kelmo_test::ReferenceTools;
using kelmo_test::x500_text;

// Random byte strings with their base64 text, and with the MIME form (76
// characters a line) that the decoder must read through its line breaks.
constexpr const char* kPythonBase64 = R"(
import base64, random, sys
rng = random.Random(int(sys.argv[1]))
for n in list(range(0, 70)) + [rng.randrange(70, 3000) for _ in range(30)]:
    data = bytes(rng.randrange(256) for _ in range(n))
    mime = base64.encodebytes(data).decode().replace('\n', '|')
    print(data.hex() or '-', base64.b64encode(data).decode() or '-', mime or '-')
)";

// Seed 7 makes the script produce the same data on each run: lengths 0 to 69, which meet each
// padding case many times, and 30 longer ones, hence 100 records. Each record is encoded here and
// compared with Python's text, then both Python forms are decoded back.
TEST(Base64Reference, MatchesPythonBothWays) {
  ReferenceTools tools;
  const auto records = python_records(tools, kPythonBase64, {"7"});
  ASSERT_EQ(records.size(), 100u);
  for (const std::vector<std::string>& record : records) {
    ASSERT_EQ(record.size(), 3u);
    std::string data_hex = record[0], text = record[1], mime = record[2];
    // The script prints "-" for an empty field so that the record still splits into three parts.
    // The zero-length record has it in all three.
    if (data_hex == "-") data_hex.clear();
    if (text == "-") text.clear();
    if (mime == "-") mime.clear();
    // Python's line ends travel as "|" because a real newline would break one record into several.
    for (char& c : mime)
      if (c == '|') c = '\n';
    const Der data = der(data_hex);
    const int length = static_cast<int>(data.size());
    // A null output makes the encoder return the length it needs. The "?" fill is no base64
    // character, so a position left unwritten shows up in the comparison.
    std::string ours(static_cast<size_t>(Vrisk_encodeBase64(data.data(), length, nullptr)), '?');
    Vrisk_encodeBase64(data.data(), length, ours.data());
    EXPECT_EQ(ours, text) << data_hex.size() / 2;
    for (const std::string& encoded : {text, mime}) {
      // Length -1 lets the text end at its NUL, and a null output yields an upper bound. The line
      // breaks of the MIME form may push that bound above the real size, so it is compared with LE
      // below.
      const int bound = Vrisk_decodeBase64(encoded.c_str(), -1, nullptr);
      // The extra byte keeps back.data() non-null when the bound is 0. A null pointer would ask
      // for the estimate again instead of decoding.
      Der back(static_cast<size_t>(bound) + 1);
      const int size =
          Vrisk_decodeBase64(encoded.c_str(), static_cast<int>(encoded.size()), back.data());
      EXPECT_LE(size, bound);
      back.resize(static_cast<size_t>(size));
      EXPECT_EQ(hex(back), hex(data));
    }
  }
}

// Both directions start from one self-signed certificate that openssl writes as PEM and as DER.
// Our decoder must turn the PEM into those DER bytes, and openssl must get the same bytes back out
// of our armour.
TEST(ArmourReference, OpensslReadsOurPemAndWeReadItsPem) {
  ReferenceTools tools;
  tools.openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                 tools.at("/key.pem")});
  tools.openssl({"req", "-x509", "-new", "-key", tools.at("/key.pem"), "-subj", "/CN=armour",
                 "-days", "1", "-out", tools.at("/cert.pem")});
  tools.openssl(
      {"x509", "-in", tools.at("/cert.pem"), "-outform", "DER", "-out", tools.at("/cert.der")});
  const std::string pem = tools.read("/cert.pem");
  const std::string cert = tools.read("/cert.der");

  const char* label = nullptr;
  int label_length = 0;
  // Without an output buffer the size comes back negated, so the minus sign turns it into a
  // capacity for the second call.
  const int bound =
      -Vrisk_decodeASCIIArmor(pem.c_str(), &label, &label_length, nullptr, nullptr, 0);
  Der decoded(static_cast<size_t>(bound));
  const int size =
      Vrisk_decodeASCIIArmor(pem.c_str(), &label, &label_length, nullptr, decoded.data(), bound);
  // A negative result is an error code. Cast to size_t it would ask resize for a huge vector, so
  // the test has to stop here.
  ASSERT_GT(size, 0);
  decoded.resize(static_cast<size_t>(size));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), cert);
  EXPECT_EQ(std::string(label, static_cast<size_t>(label_length)), "CERTIFICATE");

  const auto* bytes = reinterpret_cast<const unsigned char*>(cert.data());
  const int length = static_cast<int>(cert.size());
  // The size includes the terminating NUL. That is why the NUL is popped off before the text goes
  // into a file for openssl.
  const int needed = -Vrisk_encodeASCIIArmor(bytes, length, "CERTIFICATE", nullptr, 0);
  std::string ours(static_cast<size_t>(needed), '\0');
  ASSERT_EQ(Vrisk_encodeASCIIArmor(bytes, length, "CERTIFICATE", ours.data(), needed), needed);
  ours.pop_back();
  tools.write("/ours.pem", ours);
  tools.openssl(
      {"x509", "-in", tools.at("/ours.pem"), "-outform", "DER", "-out", tools.at("/ours.der")});
  EXPECT_EQ(tools.read("/ours.der"), cert);
}

// For each subject openssl builds a certificate and prints its name, and our text for the same
// encoded bytes must agree once the dotted types are renamed. One key serves all the certificates,
// since the names are what differs.
TEST(NameReference, SubjectsAsOpensslWritesThemInRfc2253) {
  ReferenceTools tools;
  tools.openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                 tools.at("/key.pem")});
  // Single-valued RDNs: openssl writes the values of a multi-valued RDN in
  // reverse, where RFC 2253 text keeps their encoded order.
  const char* subjects[] = {
      "/C=US/O=Org1/CN=Test",
      "/CN=a,b/OU=semi;colon/O=plus\\+sign",
      "/CN=#hash at start/O=ends in blank \\/L= leading blank",
      "/CN=quote\"back\\\\slash<less>greater",
      "/CN=\xC3\xA9t\xC3\xA9 \xE2\x82\xAC/O=\xE4\xB8\xAD\xE6\x96\x87",
      "/DC=com/DC=example/UID=jdoe/CN=John Doe",
      "/serialNumber=1234/SN=Doe/GN=John/initials=JD/postalCode=12345/dnQualifier=q",
      "/CN=x/1.2.3.4=custom/2.5.4.13=description",
  };
  int index = 0;
  for (const char* subject : subjects) {
    SCOPED_TRACE(subject);
    const std::string der_file = "/cert-" + std::to_string(index++) + ".der";
    tools.openssl({"req", "-x509", "-new", "-key", tools.at("/key.pem"), "-utf8", "-subj", subject,
                   "-days", "1", "-outform", "DER", "-out", tools.at(der_file)});
    // Turning esc_msb off leaves UTF-8 bytes unescaped, and oid prints the types as dotted
    // numbers, so the result does not depend on the short names openssl knows.
    std::string expected =
        tools.openssl({"x509", "-inform", "DER", "-in", tools.at(der_file), "-noout", "-subject",
                       "-nameopt", "RFC2253,-esc_msb,oid"});
    // The output starts with "subject=", so the cut falls at the first "=", ahead of those inside
    // the name.
    expected = expected.substr(expected.find('=') + 1);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    // Dotted types that this library names: 2.5.4.x short names, uid, dc.
    const std::map<std::string, std::string> renamed = {
        {"2.5.4.5=", "serialNumber="},
        {"2.5.4.4=", "SN="},
        {"2.5.4.42=", "givenName="},
        {"2.5.4.43=", "initials="},
        {"2.5.4.17=", "postalCode="},
        {"2.5.4.46=", "dnQualifier="},
        {"0.9.2342.19200300.100.1.1=", "uid="},
        {"0.9.2342.19200300.100.1.25=", "dc="},
        {"2.5.4.3=", "CN="},
        {"2.5.4.6=", "C="},
        {"2.5.4.10=", "O="},
        {"2.5.4.11=", "OU="},
        {"2.5.4.7=", "L="},
    };
    for (const auto& [from, to] : renamed) {
      for (size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at)) {
        if (at == 0 || expected[at - 1] == ',' || expected[at - 1] == '+') {
          expected.replace(at, from.size(), to);
          at += to.size();
        } else {
          at += from.size();
        }
      }
    }
    Der cert(0);
    const std::string bytes = tools.read(der_file);
    cert.assign(bytes.begin(), bytes.end());
    Vrisk_asn1elem_t f[3] = {};
    // The template walks version, serial number, signature algorithm, issuer and validity, then
    // captures the subject and skips the rest. The "+" makes the slot include tag and length,
    // because x500_text takes a whole Name element.
    ASSERT_GT(Vrisk_asn1_scan("30(30(A0:02:30:30:30:30[0+]*)*)", cert.data(), -1, f), 0);
    EXPECT_EQ(x500_text(f[0].value), expected);
  }
}

// The certificate with its subject replaced by the Name (the signature no
// longer matches, which printing the subject does not look at).
Der with_subject(const Der& cert, const Der& name) {
  Vrisk_asn1elem_t f[3] = {};
  Der copy = cert;
  // Slot 1 has no "+", so it covers the content of the inner SEQUENCE without its header, which is
  // built anew below.
  EXPECT_GT(Vrisk_asn1_scan("30(30[1]*[2])", copy.data(), -1, f), 0);
  const unsigned char* tbs = f[1].value;
  const unsigned char* tbs_end = tbs + f[1].len;
  EXPECT_GT(Vrisk_asn1_scan("30(30(A0:02:30:30:30:30[0+]*)*)", copy.data(), -1, f), 0);
  const unsigned char* subject = f[0].value;
  // The new content is what precedes the old subject, then the new Name, then what follows the old
  // one. Both scans ran on the same copy, so their pointers delimit ranges of one buffer.
  Der fields(tbs, subject);
  fields.insert(fields.end(), name.begin(), name.end());
  fields.insert(fields.end(), subject + f[0].len, tbs_end);
  // The new Name may differ in length, so both enclosing SEQUENCE headers are rebuilt. The
  // signature fields after tbs_end are copied unchanged.
  Der content = element(0x30, fields);
  const unsigned char* end = copy.data() + copy.size();
  content.insert(content.end(), tbs_end, end);
  return element(0x30, content);
}

TEST(NameReference, CharactersBeyondTheBasicPlaneAsOpensslWritesThem) {
  ReferenceTools tools;
  // One certificate serves as the shell for all the names. Its own subject is a placeholder that
  // with_subject replaces.
  tools.openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", tools.at("/key.pem"),
                 "-subj", "/CN=placeholder", "-days", "1", "-outform", "DER", "-out",
                 tools.at("/cert.der")});
  const std::string bytes = tools.read("/cert.der");
  const Der cert(bytes.begin(), bytes.end());
  const std::string smiley = "\xF0\x9F\x98\x80";  // U+1F600
  // Four big-endian units of four bytes: "a", U+1F600, a comma that the text must escape, and
  // U+10FFFF, the highest code point. The explicit length 16 is needed because the literal
  // contains NULs.
  const std::string utf32 = std::string("\0\0\0a\0\x01\xF6\0\0\0\0,\0\x10\xFF\xFF", 16);
  const Der names[] = {
      name_of({{"55 04 03", 0x0C, "a" + smiley + "b"}, {"55 04 0A", 0x0C, smiley + " " + smiley}}),
      name_of({{"55 04 03", 0x1C, utf32}}),
      name_of({{"55 04 0B", 0x1E, std::string("\0a\x20\xAC", 4)}, {"55 04 03", 0x1C, utf32}}),
  };
  int index = 0;
  for (const Der& name : names) {
    SCOPED_TRACE(kelmo_test::hex(name));
    const std::string file = "/spliced-" + std::to_string(index++) + ".der";
    const Der spliced = with_subject(cert, name);
    tools.write(file, std::string(spliced.begin(), spliced.end()));
    // No oid option here: these names use CN, O and OU, which openssl and this library spell
    // alike, so no renaming follows.
    std::string expected = tools.openssl({"x509", "-inform", "DER", "-in", tools.at(file), "-noout",
                                          "-subject", "-nameopt", "RFC2253,-esc_msb"});
    expected = expected.substr(expected.find('=') + 1);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(x500_text(name.data()), expected);
  }
}

}  // namespace
