// The ASN.1 codec against independent readers and writers: the structure
// picture and the scanner against `openssl asn1parse` and `openssl x509` over
// keys, certificates, CRLs and streamed (indefinite-length) CMS messages that
// openssl makes in the test; integer, OID and BER-to-DER encodings against
// Python's pyasn1.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "cipher/asn1_bytes.h"
#include "cipher/asn1_internal.h"
#include "cipher/reference_tools.h"
#include "cipher/text_internal.h"
#include "cipher/vrisk.h"

namespace {

using kelmo_test::der;
using kelmo_test::Der;
using kelmo_test::fields_of;
using kelmo_test::hex;
using kelmo_test::lines_of;
using kelmo_test::python_records;
using kelmo_test::ReferenceTools;
using kelmo_test::x500_text;

// Tag numbers of the universal types by the names asn1parse prints.
int universal_tag(const std::string& name) {
  // A type name not listed here yields -1, which picture_from_asn1parse reports as a failed
  // expectation, so a new type in the test material shows up instead of passing unnoticed.
  static const std::map<std::string, int> kTags = {
      {"EOC", 0},
      {"BOOLEAN", 1},
      {"INTEGER", 2},
      {"BIT STRING", 3},
      {"OCTET STRING", 4},
      {"NULL", 5},
      {"OBJECT", 6},
      {"ENUMERATED", 10},
      {"UTF8STRING", 12},
      {"SEQUENCE", 16},
      {"SET", 17},
      {"NUMERICSTRING", 18},
      {"PRINTABLESTRING", 19},
      {"T61STRING", 20},
      {"IA5STRING", 22},
      {"UTCTIME", 23},
      {"GENERALIZEDTIME", 24},
      {"VISIBLESTRING", 26},
      {"BMPSTRING", 30},
  };
  auto found = kTags.find(name);
  return found == kTags.end() ? -1 : found->second;
}

// Rebuilds the structure picture (with lengths) from asn1parse's listing.
std::string picture_from_asn1parse(const std::string& listing) {
  // The groups are depth, length or "inf", cons/prim, and the type name. The name is matched
  // lazily so the padding after it goes to the following blanks: "4:d=1 hl=2 l= 1 prim: INTEGER
  // :05" gives depth 1, length 1, prim and "INTEGER".
  static const std::regex kLine(
      R"(^\s*\d+:d=(\d+)\s+hl=\d+\s+l=\s*(\d+|inf)\s+(cons|prim):\s+([^:]*?)\s*(\[HEX DUMP\])?(:.*)?$)");
  // Types outside the universal class are printed as a class word and a number, such as "cont [ 0
  // ]", so they are taken apart here rather than looked up by name.
  static const std::regex kContext(R"((cont|appl|priv) \[ (\d+) \])");
  std::string picture;
  std::vector<int> open_depths;
  for (const std::string& line : lines_of(listing)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      // The failure is recorded and the loop goes on, so one odd line does not hide the others
      // from the report.
      ADD_FAILURE() << "unexpected asn1parse line: " << line;
      continue;
    }
    const int depth = std::stoi(m[1]);
    const bool constructed = m[3] == "cons";
    const std::string name = m[4];
    // The listing shows nesting by depth alone and has no closing marks. A line at depth d
    // therefore ends the constructed elements still open at depth d or deeper: after a SEQUENCE at
    // 0 and an INTEGER at 1, a NULL at 0 first adds the ")" of the SEQUENCE.
    while (!open_depths.empty() && open_depths.back() >= depth) {
      open_depths.pop_back();
      picture += ')';
    }
    // The library's picture draws no end-of-contents pair, so none is added here. The skip stands
    // after the closing loop because this line can still end a deeper sibling.
    if (name == "EOC") continue;
    int tag;
    std::smatch context;
    if (std::regex_match(name, context, kContext)) {
      // The class goes into the top two bits and the number into the low five, as in a one-byte
      // tag, which holds numbers up to 30. "cont [ 3 ]" gives 0x83, and the constructed bit below
      // makes it a3.
      const int classes = context[1] == "cont" ? 0x80 : context[1] == "appl" ? 0x40 : 0xC0;
      tag = classes | std::stoi(context[2]);
    } else {
      tag = universal_tag(name);
      EXPECT_GE(tag, 0) << name;
    }
    // Bit 0x20 marks a constructed element, so SEQUENCE, number 16 or 0x10, is drawn as 30.
    if (constructed) tag |= 0x20;
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", tag);
    picture += digits;
    // The "#" for an indefinite length comes between the tag and the parenthesis, as in
    // "30#(04[2])". Definite lengths are drawn for primitive elements alone, because the library's
    // picture leaves them out for constructed ones.
    if (m[2] == "inf") picture += '#';
    if (constructed) {
      picture += '(';
      open_depths.push_back(depth);
    } else {
      picture += "[" + std::string(m[2]) + "]";
    }
  }
  // Elements that run to the end of the listing have no later line to close them, so they get
  // their marks here.
  for (; !open_depths.empty(); open_depths.pop_back()) picture += ')';
  return picture;
}

// Runs the library twice: with a null buffer to learn the size, then to write the text. The size
// includes the terminating zero, which is dropped at the end so that the result compares equal to
// a plain string. With options 1 the lengths appear between the brackets, with 0 the brackets stay
// empty.
std::string picture_of(const Der& data, int options = 1) {
  int size = 0;
  const int measured =
      Vrisk_asn1_structure(data.data(), static_cast<int>(data.size()), nullptr, &size, options);
  EXPECT_EQ(measured, size);
  std::string text(static_cast<size_t>(size), '\0');
  Vrisk_asn1_structure(data.data(), static_cast<int>(data.size()), text.data(), &size, options);
  text.pop_back();
  return text;
}

// Copying by iterators keeps zero bytes, which occur throughout DER and would cut short a copy
// made from a C string.
Der bytes_of(const std::string& text) {
  return Der(text.begin(), text.end());
}

// Keys, certificates, a CRL and a streamed CMS message, made once.
class OpensslMade : public ::testing::Test {
 protected:
  // The order of the commands matters, since later ones read files that earlier ones wrote: keys,
  // then certificates, then the CA files, the revocation, the CRL and at last the signed message.
  static void SetUpTestSuite() {
    tools_ = std::make_unique<ReferenceTools>();
    ReferenceTools& t = *tools_;
    t.openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
               t.at("/rsa.pem")});
    t.openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
               t.at("/ec.pem")});
    // The subject gathers characters that the RFC 2253 text form must escape, such as the comma,
    // semicolon, quotes, angle brackets and a blank at either end, besides UTF-8 sequences of two
    // and three bytes. The -utf8 option makes openssl read those bytes as UTF-8.
    t.openssl({"req", "-x509", "-new", "-key", t.at("/rsa.pem"), "-utf8", "-subj",
               "/C=US/ST=Some State/O=Org, Inc./OU=R&D <lab>/CN= #lead;trail \"q\"\\ "
               "\xC3\xA9\xE2\x82\xAC /"
               "emailAddress=ops@example.com",
               "-days", "30", "-outform", "DER", "-out", t.at("/rsa-cert.der")});
    // The "ca" and "cms" commands below are given the certificate in PEM form, while the tests
    // read the DER file.
    t.openssl(
        {"x509", "-inform", "DER", "-in", t.at("/rsa-cert.der"), "-out", t.at("/rsa-cert.pem")});
    // This second certificate exists to be revoked, which gives the CRL its one entry.
    t.openssl({"req", "-x509", "-new", "-key", t.at("/ec.pem"), "-subj", "/CN=other", "-days", "2",
               "-out", t.at("/other.pem")});
    t.openssl({"pkey", "-in", t.at("/rsa.pem"), "-outform", "DER", "-out", t.at("/rsa-key.der")});
    t.openssl({"pkey", "-in", t.at("/ec.pem"), "-pubout", "-outform", "DER", "-out",
               t.at("/ec-pub.der")});
    // The "ca" command keeps its records in these files, and they have to exist beforehand. An
    // empty index means that nothing has been issued or revoked yet.
    t.write("/index.txt", "");
    t.write("/crlnumber", "01\n");
    t.write("/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + t.at("/index.txt") +
                           "\ncrlnumber = " + t.at("/crlnumber") +
                           "\ndefault_md = sha256\ndefault_crl_days = 30\n");
    const std::vector<std::string> ca{"-config",        t.at("/ca.cnf"), "-keyfile",
                                      t.at("/rsa.pem"), "-cert",         t.at("/rsa-cert.pem")};
    // The reason makes openssl add an extension to the revoked entry, which CrlEntriesAndTimes
    // measures.
    std::vector<std::string> revoke{"ca", "-revoke", t.at("/other.pem"), "-crl_reason",
                                    "keyCompromise"};
    revoke.insert(revoke.end(), ca.begin(), ca.end());
    // Revoking writes the entry into index.txt, and -gencrl builds its list from that file, so
    // swapping the two commands would give a CRL without entries.
    t.openssl(revoke);
    std::vector<std::string> crl{"ca", "-gencrl", "-out", t.at("/crl.pem")};
    crl.insert(crl.end(), ca.begin(), ca.end());
    t.openssl(crl);
    t.openssl({"crl", "-in", t.at("/crl.pem"), "-outform", "DER", "-out", t.at("/crl.der")});
    t.write("/message", "a message signed in a stream");
    // With -stream openssl writes indefinite lengths, the input that the conversion tests need.
    // With -binary it leaves the message bytes untranslated, so they can be compared exactly
    // later.
    t.openssl({"cms", "-sign", "-binary", "-in", t.at("/message"), "-signer", t.at("/rsa-cert.pem"),
               "-inkey", t.at("/rsa.pem"), "-outform", "DER", "-stream", "-out",
               t.at("/signed.ber")});
  }
  // Ends the shared tools together with the suite instead of leaving them to static destruction at
  // program exit.
  static void TearDownTestSuite() { tools_.reset(); }

  static std::string asn1parse(const std::string& file) {
    return tools_->openssl({"asn1parse", "-inform", "DER", "-in", tools_->at(file)});
  }
  // Returns a new buffer on each call, so a test may hand it to functions that change data in
  // place without affecting another test.
  static Der file(const std::string& name) { return bytes_of(tools_->read(name)); }

  static std::unique_ptr<ReferenceTools> tools_;
};

// Null until SetUpTestSuite fills it, and null again after TearDownTestSuite, so the static
// helpers of the fixture work only between the two.
std::unique_ptr<ReferenceTools> OpensslMade::tools_;

TEST_F(OpensslMade, StructurePictureMatchesAsn1parse) {
  for (const char* name :
       {"/rsa-cert.der", "/rsa-key.der", "/ec-pub.der", "/crl.der", "/signed.ber"}) {
    SCOPED_TRACE(name);
    const Der data = file(name);
    // Stops before picture_of, which needs at least a terminating zero in the measured size for
    // its pop_back.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(picture_of(data), picture_from_asn1parse(asn1parse(name)));
    // The file is one outer element, and what is nested inside it does not count.
    EXPECT_EQ(asn1_cntElements(data.data(), data.data() + data.size()), 1);
  }
}

TEST_F(OpensslMade, StreamedCmsExpandsToDerThatOpensslVerifies) {
  const Der ber = file("/signed.ber");
  const int length = static_cast<int>(ber.size());
  EXPECT_EQ(Vrisk_isIndefiniteEnc(ber.data(), length), 1);
  const int size = Vrisk_definiteSize(ber.data(), length);
  // Errors come back as negative codes, and the cast below would turn one into an enormous buffer
  // size.
  ASSERT_GT(size, 0);
  Der definite(static_cast<size_t>(size));
  EXPECT_EQ(Vrisk_expandIndefinite(ber.data(), length, definite.data()), size);
  EXPECT_EQ(Vrisk_isIndefiniteEnc(definite.data(), size), 0);

  tools_->write("/signed.der", std::string(definite.begin(), definite.end()));
  const std::string listing = asn1parse("/signed.der");
  EXPECT_EQ(listing.find("l=inf"), std::string::npos);
  // Conversion changes how lengths are written but neither tags, nesting nor primitive contents.
  // The picture of the original with its "#" marks removed must therefore equal openssl's view of
  // the result.
  std::string without_marks = picture_of(ber);
  std::erase(without_marks, '#');
  EXPECT_EQ(picture_from_asn1parse(listing), without_marks);
  // openssl reads the converted message and its signature still holds.
  tools_->openssl({"cms", "-verify", "-inform", "DER", "-in", tools_->at("/signed.der"),
                   "-noverify", "-out", tools_->at("/verified")});
  // The -noverify option skips the chain check for the self-signed signer's certificate, while the
  // signature over the content is still checked.
  EXPECT_EQ(tools_->read("/verified"), "a message signed in a stream");

  // The defragmenting scanner joins the pieces of the streamed content in
  // place (the constructed OCTET STRING that follows the data type).
  Der copy = ber;
  // The bytes are the data OID followed by A0 80, the opening of an indefinite [0]. The OID alone
  // would be ambiguous, as it can occur again in the signed attributes.
  const Der data_type = der("06 09 2A 86 48 86 F7 0D 01 07 01 A0 80");
  auto at = std::search(copy.begin(), copy.end(), data_type.begin(), data_type.end());
  ASSERT_NE(at, copy.end());
  // The pattern ends with the header of the [0], so this points at the tag of the octet string
  // inside it.
  unsigned char* pieces = &*at + data_type.size();
  const int rest = static_cast<int>(copy.data() + copy.size() - pieces);
  Vrisk_asn1elem_t slots[3] = {};
  // "@" admits the indefinite form, slot 0 receives the joined content, and the last catch-all
  // takes what follows the octet string. That is why the scan reports the whole rest as consumed.
  EXPECT_EQ(Vrisk_asn1_scan("24@[0](*[1])*[2]", pieces, rest, slots), rest);
  EXPECT_EQ(std::string(slots[0].value, slots[0].value + slots[0].len),
            "a message signed in a stream");
  EXPECT_EQ(slots[2].value[0], 0x00);  // the end-of-contents of the [0] around it
}

// X.509 certificate fields, as the certificate reader will take them.
constexpr const char* kCertificate =
    "30(30(A0?(02[0])02[1]30[2+]30[3+]30(X[4+]X[5+])30[6+]30(30[7+]03[8])"
    "A1?[9]A2?[10]A3?(30[11]))30[12+]03[13])";

// Turns the 14 digits that asn1_normalizeTime writes into openssl's iso_8601 form:
// "20300102030405" becomes "2030-01-02 03:04:05Z". The fifteenth character of the buffer is the
// terminator. On failure the word "error" is returned, which cannot equal a date and so fails the
// caller's comparison.
std::string normalized_time(const unsigned char* element) {
  char text[15];
  if (asn1_normalizeTime(element, text) != 0) return "error";
  const std::string t(text);
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" +
         t.substr(10, 2) + ":" + t.substr(12, 2) + "Z";
}

TEST_F(OpensslMade, CertificateFieldsMatchOpensslX509) {
  Der cert = file("/rsa-cert.der");
  // The template numbers its slots 0 to 13: version, serial, signature algorithm, issuer, two
  // times, subject, key algorithm, key bits, two unique identifiers, extensions, and the outer
  // algorithm and signature.
  Vrisk_asn1elem_t f[14] = {};
  // With length -1 the scanner takes the size from the outer header, so a result equal to the file
  // size also shows that no bytes follow the certificate.
  ASSERT_EQ(Vrisk_asn1_scan(kCertificate, cert.data(), -1, f), static_cast<int>(cert.size()));
  // A slot without "+" points at the content, but asn1_rdInt expects the tag. Stepping back two
  // bytes reaches it as long as the length fits one byte. Versions count from zero, hence 2.
  EXPECT_EQ(asn1_rdInt(f[0].value - 2), 2);  // version 3
  const std::string shown =
      tools_->openssl({"x509", "-inform", "DER", "-in", tools_->at("/rsa-cert.der"), "-noout",
                       "-serial", "-subject", "-issuer", "-startdate", "-enddate", "-modulus",
                       "-nameopt", "RFC2253,-esc_msb", "-dateopt", "iso_8601"});
  std::map<std::string, std::string> fields = fields_of(shown);
  Vrisk_item_t serial{f[1].value, f[1].len};
  // A serial whose top bit is set carries a leading zero byte in DER that openssl does not print,
  // and this call removes it from the item.
  asn1_ckInt(&serial);
  std::string serial_hex = hex(serial.data, static_cast<size_t>(serial.len));
  std::erase(serial_hex, ' ');
  EXPECT_EQ(serial_hex, fields["serial"]);
  // openssl names 1.2.840.113549.1.9.1 "emailAddress"; this library "EMAIL".
  std::string subject = fields["subject"];
  // The 13 is the length of "emailAddress=". If the name were missing, find would return npos and
  // replace would throw.
  subject.replace(subject.find("emailAddress="), 13, "EMAIL=");
  EXPECT_EQ(x500_text(f[6].value), subject);
  // The certificate is self-signed, so issuer and subject are the same name.
  EXPECT_EQ(x500_text(f[3].value), subject);
  EXPECT_EQ(normalized_time(f[4].value), fields["notBefore"]);
  EXPECT_EQ(normalized_time(f[5].value), fields["notAfter"]);

  char algorithm[64];
  // Slot 2 holds the whole algorithm SEQUENCE because of its "+". Two bytes further, past that
  // header, stands the OID element.
  EXPECT_GT(asn1_oid2str(f[2].value + 2, algorithm, 64), 0);
  EXPECT_STREQ(algorithm, "1.2.840.113549.1.1.11");
  Vrisk_asn1elem_t key[2] = {};
  // The content of a BIT STRING starts with its count of unused bits. The literal 00 in the
  // template consumes that byte before the RSA key's SEQUENCE.
  ASSERT_GT(Vrisk_asn1_scan("00 30(02[0]02[1])", f[8].value, f[8].len, key), 0);
  Vrisk_item_t modulus{key[0].value, key[0].len};
  // The result counts 32-bit words after leading zeros are dropped: 2048 bits are 256 bytes, or 64
  // words.
  EXPECT_EQ(asn1_ckInt(&modulus), 64);
  std::string modulus_hex = hex(modulus.data, static_cast<size_t>(modulus.len));
  std::erase(modulus_hex, ' ');
  EXPECT_EQ(modulus_hex, fields["Modulus"]);
  EXPECT_EQ(asn1_rdInt(key[1].value - 2), 65537);

  // The component reader sees the same values without escaping.
  char common_name[64];
  EXPECT_GT(Vrisk_x500name_component_utf8(f[6].value, "2.5.4.3", 0, common_name, 64), 0);
  // (The subject option of openssl takes "\\ " as an escaped blank.)
  EXPECT_STREQ(common_name, " #lead;trail \"q\" \xC3\xA9\xE2\x82\xAC ");
  EXPECT_GT(Vrisk_x500name_component_utf8(f[6].value, "1.2.840.113549.1.9.1", 0, common_name, 64),
            0);
  EXPECT_STREQ(common_name, "ops@example.com");
}

TEST_F(OpensslMade, CrlEntriesAndTimes) {
  Der crl = file("/crl.der");
  Vrisk_asn1elem_t f[8] = {};
  // Slots 3 and 4 use "X" because a time may be a UTCTime or a GeneralizedTime. The colons in
  // "30:03:" match the outer algorithm and signature without storing them.
  ASSERT_EQ(
      Vrisk_asn1_scan("30(30(02?[0]30[1+]30[2+]X[3+]X?[4+]30?[5]A0?[6])30:03:)", crl.data(), -1, f),
      static_cast<int>(crl.size()));
  const std::string shown = tools_->openssl(
      {"crl", "-inform", "DER", "-in", tools_->at("/crl.der"), "-noout", "-lastupdate",
       "-nextupdate", "-issuer", "-nameopt", "RFC2253,-esc_msb", "-dateopt", "iso_8601"});
  std::map<std::string, std::string> fields = fields_of(shown);
  std::string issuer = fields["issuer"];
  // Checked first because replace would throw on npos, and the message then shows what openssl
  // printed.
  ASSERT_NE(issuer.find("emailAddress="), std::string::npos) << shown;
  issuer.replace(issuer.find("emailAddress="), 13, "EMAIL=");
  EXPECT_EQ(x500_text(f[2].value), issuer);
  EXPECT_EQ(normalized_time(f[3].value), fields["lastUpdate"]);
  EXPECT_EQ(normalized_time(f[4].value), fields["nextUpdate"]);
  // One revoked entry: serial, date, reason extension.
  Vrisk_asn1elem_t entry[3] = {};
  // Slot 5 has no "+", so it starts at the first revoked entry rather than at the header of the
  // list.
  EXPECT_GT(Vrisk_asn1_scan("30(02[0]17[1+]30?[2])", f[5].value, f[5].len, entry), 0);
  // The list holds one extension of 12 bytes: a two-byte header, five bytes of OID, and five for
  // the OCTET STRING around the ENUMERATED reason.
  EXPECT_EQ(entry[2].len, 12);
}

// Python side of the encoding comparison: random OIDs, integers and nested
// structures with their DER (and BER indefinite-length) encodings.
constexpr const char* kPyasn1Encodings = R"(
import random, sys
from pyasn1.type import univ, namedtype
from pyasn1.codec.ber import encoder as ber
from pyasn1.codec.der import encoder as der
rng = random.Random(int(sys.argv[1]))
for _ in range(200):
    first = rng.randrange(3)
    second = rng.randrange(40) if first < 2 else rng.choice([rng.randrange(40), rng.randrange(1 << rng.randrange(1, 62))])
    arcs = [first, second] + [rng.randrange(1 << rng.randrange(1, 63)) for _ in range(rng.randrange(0, 8))]
    oid = univ.ObjectIdentifier(arcs)
    print('oid', '.'.join(map(str, arcs)), der.encode(oid).hex())
for _ in range(200):
    n = rng.randrange(1 << rng.randrange(0, 700))
    digits = format(n, 'x')
    digits = ('0' * (len(digits) % 2) + digits).rjust(2 * rng.randrange(1, 100), '0')
    print('int', digits, der.encode(univ.Integer(n)).hex())
def build(depth):
    kind = rng.randrange(4) if depth < 6 else rng.randrange(2)
    if kind == 0:
        return univ.Integer(rng.randrange(-2**70, 2**70))
    if kind == 1:
        return univ.OctetString(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300))))
    items = [build(depth + 1) for _ in range(rng.randrange(0, 5))]
    s = univ.Sequence(componentType=namedtype.NamedTypes(
        *[namedtype.NamedType('f%d' % i, it.clone()) for i, it in enumerate(items)]))
    for i, it in enumerate(items):
        s.setComponentByPosition(i, it)
    return s
for _ in range(100):
    v = build(0)
    print('ber', ber.encode(v, defMode=False).hex(), der.encode(v).hex())
)";

// Measuring returns the needed room as a negative number, so it is negated to size the buffer. The
// second call must then return 0, meaning that nothing was left out.
Der formatted(const char* format, Vrisk_asn1elem_t* slots) {
  const int size = -Vrisk_asn1_format(format, nullptr, 0, slots);
  if (size <= 0) return {};
  Der out(static_cast<size_t>(size));
  EXPECT_EQ(Vrisk_asn1_format(format, out.data(), size, slots), 0);
  return out;
}

TEST(Pyasn1, OidsIntegersAndIndefiniteLengthsAgree) {
  ReferenceTools tools;
  const auto records = python_records(tools, kPyasn1Encodings, {"18"});
  // The script prints 200 OIDs, 200 integers and 100 structures. The fixed argument "18" seeds its
  // generator, so a failing record comes up again on the next run.
  ASSERT_EQ(records.size(), 500u);
  for (const std::vector<std::string>& record : records) {
    ASSERT_EQ(record.size(), 3u);
    const std::string& kind = record[0];
    std::string first = record[1];
    const std::string& second = record[2];
    // Integers and structures can be very long in hex, so the trace is cut.
    SCOPED_TRACE(first.substr(0, 100));
    const Der expected = der(second);
    if (kind == "oid") {
      Vrisk_asn1elem_t slot{};
      slot.value = reinterpret_cast<unsigned char*>(first.data());
      // The slot's length stays 0, because the encoder takes its input as zero-terminated dotted
      // text.
      slot.func = Vrisk_asn1_encodeOID;
      // The 06 in the template supplies tag and length. "X[0&+]" inside it puts in the callback's
      // bytes without a header of their own.
      EXPECT_EQ(hex(formatted("06(X[0&+])", &slot)), hex(expected));
      // One character more than the expected text, for the terminator, which the returned length
      // does not count.
      std::string text(first.size() + 1, '\0');
      EXPECT_EQ(asn1_oid2str(expected.data(), text.data(), static_cast<int>(text.size()),
                             static_cast<int>(expected.size())),
                static_cast<int>(first.size()));
      EXPECT_STREQ(text.c_str(), first.c_str());
    } else if (kind == "int") {
      // The script pads many numbers with zero bytes in front, which the encoder has to drop to
      // reach the minimal form.
      Der magnitude = der(first);
      Vrisk_asn1elem_t slot{};
      slot.value = magnitude.data();
      slot.len = static_cast<int>(magnitude.size());
      slot.func = asn1_encodeIntFromBytes;
      EXPECT_EQ(hex(formatted("02(X[0&+])", &slot)), hex(expected));
      // The division rounds down, so the 2 leaves room for a partial word and at least one zero
      // word above it. Five bytes give three words, of which two are needed.
      std::vector<bn_digit> digits(magnitude.size() / 4 + 2);
      ASSERT_GE(bn_readData(digits.data(), static_cast<int>(digits.size()), magnitude.data(),
                            static_cast<int>(magnitude.size())),
                0);
      slot.value = reinterpret_cast<unsigned char*>(digits.data());
      // For asn1_encodeInt the length counts words, not bytes. The spare zero words at the top
      // must not change the encoding.
      slot.len = static_cast<int>(digits.size());
      slot.func = asn1_encodeInt;
      EXPECT_EQ(hex(formatted("02(X[0&+])", &slot)), hex(expected));
    } else {
      const Der ber = der(first);
      const int length = static_cast<int>(ber.size());
      ASSERT_EQ(Vrisk_definiteSize(ber.data(), length), static_cast<int>(expected.size()));
      Der out(expected.size());
      EXPECT_EQ(Vrisk_expandIndefinite(ber.data(), length, out.data()),
                static_cast<int>(expected.size()));
      EXPECT_EQ(hex(out), hex(expected));
      int size = 0;
      // The reverse direction: the return value is the number of DER bytes read, while size
      // receives the length of the indefinite form. It must match the BER record, since a SEQUENCE
      // such as 30 03 02 01 05 grows from five bytes to seven.
      EXPECT_EQ(def2ndef(expected.data(), static_cast<int>(expected.size()), nullptr, &size),
                static_cast<int>(expected.size()));
      EXPECT_EQ(size, length);
    }
  }
}

}  // namespace
