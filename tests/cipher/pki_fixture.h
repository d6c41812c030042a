// Test fixture for certificates, CRLs, requests, PKCS#7 and PKCS#12: keys,
// certificates and containers made by the openssl command-line tool. They
// are made once per build into a folder beside the test binary (a test
// process that finds them there takes them as they are), since every test
// runs in a process of its own.
#ifndef KELMO_TESTS_CIPHER_PKI_FIXTURE_H
#define KELMO_TESTS_CIPHER_PKI_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cipher/key_test_support.h"
#include "support/program_run.h"

namespace kelmo_test {

// The configuration of the test CA (openssl ca) and of the requests.
inline std::string ca_config(const std::string& dir) {
  return "[ ca ]\ndefault_ca = test\n"
         "[ test ]\ndir = " +
         dir + "\ndatabase = " + dir + "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
         "/serial\ncrlnumber = " + dir + "/crlnumber\ncertificate = " + dir +
         "/ca.pem\nprivate_key = " + dir +
         "/ca.key\ndefault_md = sha256\ndefault_days = 10\ndefault_crl_days = 7\n"
         "policy = any\nunique_subject = no\nx509_extensions = leaf_ext\n"
         "[ any ]\ncommonName = supplied\norganizationName = optional\n"
         "[ leaf_ext ]\nkeyUsage = digitalSignature, keyEncipherment\n"
         "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
         "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = unused\n"
         "[ ca_ext ]\nbasicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, "
         "cRLSign, digitalSignature\nsubjectKeyIdentifier = hash\n"
         "[ plain_leaf ]\nkeyUsage = critical, digitalSignature\n"
         "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
}

class PkiFiles {
 public:
  // The folder of files, made on first use.
  static const PkiFiles& get() {
    static PkiFiles files;
    return files;
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  Bytes bytes(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    EXPECT_FALSE(content.empty()) << name;
    return Bytes(content.begin(), content.end());
  }
  // openssl's exit status.
  static int openssl_status(const std::vector<std::string>& args, std::string* err = nullptr) {
    static int runs = 0;
    const std::string prefix = std::filesystem::temp_directory_path().string() + "/kelmo-pki-" +
                               std::to_string(getpid()) + "-" + std::to_string(runs++);
    const ProgramOutcome outcome = runProgram(kOpenssl, args, {}, prefix, std::chrono::seconds(60));
    if (err != nullptr) *err = outcome.err + outcome.out;
    std::error_code ignored;
    std::filesystem::remove(prefix + ".out", ignored);
    std::filesystem::remove(prefix + ".err", ignored);
    return outcome.exit;
  }

 private:
  // Changes whenever the set of files does, so that a folder of an older
  // set is never taken for this one.
  static constexpr const char* kVersion = "2";

  PkiFiles() {
    dir_ = std::string(KELMO_PKI_FIXTURE_DIR) + "-" + kVersion;
    if (std::filesystem::exists(dir_ + "/done")) return;
    // Made in a folder of this process and moved into place whole, so a
    // test running beside this one never sees half of it; when another
    // process was first, its folder stays and this one goes.
    const std::string work = dir_ + ".tmp-" + std::to_string(getpid());
    std::filesystem::create_directories(work);
    make(work);
    std::ofstream(work + "/done") << kVersion;
    std::error_code error;
    std::filesystem::rename(work, dir_, error);
    if (error) std::filesystem::remove_all(work, error);
  }

  static void run(const std::vector<std::string>& args) {
    std::string err;
    ASSERT_EQ(openssl_status(args, &err), 0) << args[0] << ": " << err;
  }

  static void make(const std::string& d) {
    const auto f = [&](const std::string& name) { return d + "/" + name; };
    std::ofstream(f("ca.cnf")) << ca_config(d);
    std::ofstream(f("index.txt")) << "";
    std::ofstream(f("serial")) << "1000\n";
    std::ofstream(f("crlnumber")) << "01\n";
    std::ofstream(f("message.txt")) << "signed text of the message\n";
    const std::string cnf = f("ca.cnf");

    // RSA CA, self-signed (SHA-256).
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out",
         f("ca.pem"), "-subj", "/O=Kelmo/CN=Test CA", "-days", "30", "-sha256", "-config", cnf,
         "-extensions", "ca_ext"});
    // RSA leaf: a request, a SHA-1 certificate by openssl x509 and a SHA-256
    // one by openssl ca (then revoked).
    run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         f("leaf.key")});
    run({"req", "-new", "-key", f("leaf.key"), "-subj", "/O=Kelmo/CN=leaf", "-config", cnf, "-out",
         f("leaf.csr")});
    run({"req", "-new", "-key", f("leaf.key"), "-subj", "/O=Kelmo/CN=leaf attributes", "-config",
         cnf, "-addext", "subjectAltName=DNS:node1.example", "-out", f("leaf-attr.csr")});
    run({"x509", "-req", "-in", f("leaf.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
         "-set_serial", "4660", "-days", "10", "-sha1", "-extfile", cnf, "-extensions",
         "plain_leaf", "-out", f("leaf-sha1.pem")});
    run({"ca", "-batch", "-config", cnf, "-in", f("leaf.csr"), "-out", f("leaf-sha256.pem"),
         "-notext"});
    run({"ca", "-config", cnf, "-revoke", f("leaf-sha256.pem")});
    run({"ca", "-config", cnf, "-gencrl", "-out", f("crl-sha256.pem")});
    run({"ca", "-config", cnf, "-gencrl", "-md", "sha1", "-out", f("crl-sha1.pem")});
    // DSA (1024-bit p, 160-bit q): self-signed SHA-1 and SHA-256
    // certificates, and a leaf certified by the RSA CA.
    run({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
         "-pkeyopt", "dsa_paramgen_q_bits:160", "-out", f("dsa.param")});
    run({"genpkey", "-paramfile", f("dsa.param"), "-out", f("dsa.key")});
    for (const char* md : {"sha1", "sha256"}) {
      run({"req", "-x509", "-new", "-key", f("dsa.key"), "-subj", "/O=Kelmo/CN=DSA CA", "-days",
           "5", std::string("-") + md, "-config", cnf, "-extensions", "ca_ext", "-out",
           f(std::string("dsa-") + md + ".pem")});
    }
    run({"req", "-new", "-key", f("dsa.key"), "-subj", "/O=Kelmo/CN=dsa leaf", "-config", cnf,
         "-out", f("dsa-leaf.csr")});
    run({"x509", "-req", "-in", f("dsa-leaf.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
         "-set_serial", "4661", "-days", "10", "-sha256", "-extfile", cnf, "-extensions",
         "plain_leaf", "-out", f("dsa-leaf.pem")});

    // DER forms.
    for (const char* name :
         {"ca", "leaf-sha1", "leaf-sha256", "dsa-sha1", "dsa-sha256", "dsa-leaf"}) {
      run({"x509", "-in", f(std::string(name) + ".pem"), "-outform", "DER", "-out",
           f(std::string(name) + ".der")});
    }
    for (const char* name : {"crl-sha256", "crl-sha1"}) {
      run({"crl", "-in", f(std::string(name) + ".pem"), "-outform", "DER", "-out",
           f(std::string(name) + ".der")});
    }
    for (const char* name : {"leaf", "leaf-attr", "dsa-leaf"}) {
      run({"req", "-in", f(std::string(name) + ".csr"), "-outform", "DER", "-out",
           f(std::string(name) + ".csr.der")});
    }
    for (const char* name : {"ca", "leaf", "dsa"}) {
      run({"pkcs8", "-topk8", "-nocrypt", "-in", f(std::string(name) + ".key"), "-outform", "DER",
           "-out", f(std::string(name) + ".p8")});
    }

    // Signed messages: with and without attributes, RSA and DSA signers.
    const std::vector<std::string> sign = {"smime", "-sign",         "-binary",  "-nodetach",
                                           "-md",   "sha1",          "-outform", "DER",
                                           "-in",   f("message.txt")};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = sign;
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    run(with({"-signer", f("leaf-sha1.pem"), "-inkey", f("leaf.key"), "-certfile", f("ca.pem"),
              "-out", f("signed-rsa.p7")}));
    run(with({"-signer", f("leaf-sha1.pem"), "-inkey", f("leaf.key"), "-noattr", "-out",
              f("signed-noattr.p7")}));
    run(with({"-signer", f("dsa-leaf.pem"), "-inkey", f("dsa.key"), "-out", f("signed-dsa.p7")}));
    run(with({"-signer", f("leaf-sha1.pem"), "-inkey", f("leaf.key"), "-signer", f("dsa-leaf.pem"),
              "-inkey", f("dsa.key"), "-nocerts", "-certfile", f("leaf-sha1.pem"), "-out",
              f("two-signers.p7")}));
    run({"smime", "-sign", "-binary", "-md", "sha1", "-outform", "DER", "-in", f("message.txt"),
         "-signer", f("leaf-sha1.pem"), "-inkey", f("leaf.key"), "-out", f("detached.p7")});

    // PKCS#12 files with triple DES and a SHA-1 MAC (three-key and two-key),
    // one without a MAC iteration count, and one in openssl's own default
    // algorithms.
    const std::vector<std::string> export_args = {
        "pkcs12",    "-export",   "-in",   f("leaf-sha1.pem"), "-inkey",   f("leaf.key"),
        "-certfile", f("ca.pem"), "-name", "kelmo key",        "-passout", "pass:secret",
        "-macalg",   "sha1"};
    auto p12 = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = export_args;
      args.insert(args.end(), extra.begin(), extra.end());
      run(args);
    };
    p12({"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-iter", "2048", "-out",
         f("leaf.p12")});
    p12({"-certpbe", "PBE-SHA1-2DES", "-keypbe", "PBE-SHA1-2DES", "-iter", "1000", "-out",
         f("leaf-2des.p12")});
    p12({"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-nomaciter", "-out",
         f("leaf-nomaciter.p12")});
    run({"pkcs12", "-export", "-in", f("dsa-sha1.pem"), "-inkey", f("dsa.key"), "-name", "dsa key",
         "-passout", "pass:secret", "-macalg", "sha1", "-certpbe", "PBE-SHA1-3DES", "-keypbe",
         "PBE-SHA1-3DES", "-out", f("dsa.p12")});
    run({"pkcs12", "-export", "-in", f("leaf-sha1.pem"), "-inkey", f("leaf.key"), "-passout",
         "pass:secret", "-out", f("default.p12")});
  }

  std::string dir_;
};

// A certificate, CRL or key parsed from DER, disposed of with the test.
inline int parse_certificate(Handle& handle, void* context, const Bytes& der) {
  return Vrisk_cert(handle.address(), context, der.data());
}

// The DER of a whole element at p.
inline Bytes element_at(const unsigned char* p) {
  const int size = Vrisk_asn1_size(p);
  return size > 0 ? Bytes(p, p + size) : Bytes();
}

// A DER element of the tag around the content.
inline Bytes tlv(int tag, const Bytes& content) {
  Bytes out{static_cast<unsigned char>(tag)};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(),
               {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// AlgorithmIdentifiers.
inline Bytes sha256_with_rsa() {
  return from_hex("300d06092a864886f70d01010b0500");
}
inline Bytes sha1_with_rsa() {
  return from_hex("300d06092a864886f70d0101050500");
}
inline Bytes dsa_with_sha1() {
  return from_hex("300b06072a8648ce380403 0500");
}

// One Extension: OID content, critical or not, extnValue content.
inline Bytes extension(const std::string& oidHex, bool critical, const Bytes& value) {
  Bytes content = tlv(0x06, from_hex(oidHex));
  if (critical) content = concat({content, from_hex("0101ff")});
  return tlv(0x30, concat({content, tlv(0x04, value)}));
}

// A version 3 to-be-signed certificate.
struct TbsSpec {
  Bytes serial = from_hex("02021001");
  Bytes algorithm = sha256_with_rsa();
  Bytes issuer;
  Bytes subject;
  Bytes publicKeyInfo;
  std::string notBefore = "260101000000Z";
  std::string notAfter = "360101000000Z";
  std::vector<Bytes> extensions;  // none: no extensions field
};

inline Bytes tbs_certificate(const TbsSpec& spec) {
  Bytes validity =
      tlv(0x30,
          concat({tlv(0x17, from_string(spec.notBefore)), tlv(0x17, from_string(spec.notAfter))}));
  Bytes body = concat({tlv(0xA0, from_hex("020102")), spec.serial, spec.algorithm, spec.issuer,
                       validity, spec.subject, spec.publicKeyInfo});
  if (!spec.extensions.empty()) {
    Bytes list;
    for (const Bytes& e : spec.extensions) list = concat({list, e});
    body = concat({body, tlv(0xA3, tlv(0x30, list))});
  }
  return tlv(0x30, body);
}

// Signs a to-be-signed structure with the library; the signed DER.
inline Bytes x509_sign(void* key, int mode, const Bytes& tbs) {
  const int start = Vrisk_x509_sign(key, mode, nullptr, tbs.data(), nullptr, 0);
  EXPECT_LT(start, 0);
  const int size = -start;
  Bytes out(static_cast<size_t>(size > 0 ? size : 0));
  const int written = Vrisk_x509_sign(key, mode, nullptr, tbs.data(), out.data(), size);
  EXPECT_GE(written, 0);
  if (written < 0) return {};
  return Bytes(out.begin() + written, out.end());
}

// The PKCS#12 form of an ASCII password: big-endian 16-bit units and a zero
// unit.
inline Bytes bmp_password(const std::string& text) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {0, static_cast<unsigned char>(c)});
  out.insert(out.end(), {0, 0});
  return out;
}

// Writes bytes to a file in a fresh temporary folder of the test.
class Scratch {
 public:
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = root_.path() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string at(const std::string& name) const { return root_.path() + "/" + name; }

 private:
  TempRoot root_;
};

}  // namespace kelmo_test

#endif
