// Reading a password-protected PKCS#12 (PFX) file into a token: the MAC is
// checked first, then every SafeContents is walked, encrypted ones being
// decrypted in place inside the caller's buffer.
#include <cstdlib>

#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"
#include "cipher/text_internal.h"
#include "cipher/wiped.h"

namespace {

using vrisk::Pkcs12TokenBody;

// OID contents.
const unsigned char kData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const unsigned char kEncryptedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const unsigned char kSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const unsigned char kX509Certificate[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                          0x0D, 0x01, 0x09, 0x16, 0x01};
const unsigned char kFriendlyName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
const unsigned char kTrust[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16};
// 1.2.840.113549.1.12.1.x (PBE) and 1.2.840.113549.1.12.10.1.x (bags).
const unsigned char kPbePrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
// Both prefixes stop one arc short. arc_under returns the byte that follows, which selects the PBE
// or the kind of bag.
const unsigned char kBagPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};

// The values are the last arc under kBagPrefix. Bags with another number are passed over without
// an error.
enum Bag { kKeyBag = 1, kShroudedKeyBag = 2, kCertBag = 3, kSecretBag = 5 };

// Key and IV lengths by PBE number.
struct Pbe {
  int keyLength;
  int ivLength;
  bool decrypted;
};
// Indexed by the last OID arc minus one: arc 3 is entry 2, with a 24-byte key and an 8-byte IV.
// Entries whose flag is false are recognised but refused by decrypt.
const Pbe kPbes[6] = {{16, 0, false}, {5, 0, false},  {24, 8, true},
                      {16, 8, true},  {16, 8, false}, {5, 8, false}};

// The content of a whole OID element.
Vrisk_item_t oid_content(const Vrisk_asn1elem_t& slot) {
  asn1_header header;
  // A slot without a value gives an empty item, which arc_under turns into -1 by its length test
  // before it touches the data.
  if (slot.value == nullptr ||
      asn1_readHeader(slot.value, slot.value + slot.len, 0, &header) != 0) {
    return {nullptr, 0};
  }
  // The item points into the caller's buffer and owns nothing.
  return {slot.value + header.headerLength, header.length};
}

template <size_t N>
bool oid_is(const Vrisk_asn1elem_t& slot, const unsigned char (&expected)[N]) {
  const Vrisk_item_t content = oid_content(slot);
  return asn1_oidEquals(content.data, content.len, expected, static_cast<int>(N)) == 1;
}

// The last arc of an OID under a prefix (one byte), or -1.
template <size_t N>
int arc_under(const Vrisk_asn1elem_t& slot, const unsigned char (&prefix)[N]) {
  const Vrisk_item_t content = oid_content(slot);
  // The length is tested first, so that both the comparison and the read of byte N stay inside the
  // content.
  if (content.len != static_cast<int>(N) + 1 || std::memcmp(content.data, prefix, N) != 0) {
    return -1;
  }
  // A set high bit would mean that the arc continues in another byte, so it is no complete
  // one-byte arc.
  return content.data[N] < 0x80 ? content.data[N] : -1;
}

// An iteration count INTEGER (whole element), or 1 when absent.
int iterations_of(const Vrisk_asn1elem_t& slot, int* iterations) {
  if (slot.value == nullptr) {
    *iterations = 1;
    return 0;
  }
  return asn1_rdIntChecked(slot.value, slot.len, iterations);
}

// Walks the content from the outside in: content_infos hands each SafeContents to safe_bags,
// directly or through encrypted_data, and safe_bags gives each bag to bag and its attribute set to
// attributes. A negative status from any level ends the walk. parse must have created the token
// first, as the methods add to it through handle_.
class Parser {
 public:
  // The pointers are borrowed, not copied: the handle variable and the password must outlive the
  // parser.
  Parser(void** handle, void* context, const unsigned char* password, int passwordLength)
      : handle_(handle), context_(context), password_(password), passwordLength_(passwordLength) {}

  Pkcs12TokenBody* token() { return reinterpret_cast<Pkcs12TokenBody*>(*handle_); }

  // Decrypts content in place with the PBE whose OID slot is given; the
  // plaintext length, or an error.
  int decrypt(const Vrisk_asn1elem_t& algorithm, const Vrisk_asn1elem_t& salt,
              const Vrisk_asn1elem_t& iterationSlot, unsigned char* content, int length,
              int* pbeNumber) {
    // A foreign OID gives arc -1 and so number -2. The number is reported before it is checked,
    // which is why the callers store it only when it lies in 0 to 5.
    const int arc = arc_under(algorithm, kPbePrefix);
    const int number = arc - 1;
    *pbeNumber = number;
    if (number < 0 || number > 5) return Vrisk_ERR_ALGORITHM;
    const Pbe& pbe = kPbes[number];
    if (!pbe.decrypted) return Vrisk_ERR_ALGORITHM;
    int iterations = 0;
    const int status = iterations_of(iterationSlot, &iterations);
    if (status < 0) return status;
    // Triple DES: whole blocks, at least the one that holds the padding.
    if (length <= 0 || length % 8 != 0) return Vrisk_ERR_BAD_PADDING;
    vrisk::WipedBytes<24> key;
    vrisk::WipedBytes<8> iv;
    // Purpose 1 derives the key and purpose 2 the IV, from the same password, salt and iteration
    // count. The different purpose byte is what makes the two outputs differ.
    int derived = p12_pbe(key.data(), pbe.keyLength, iterations, 1, password_, passwordLength_,
                          salt.value, salt.len, nullptr, 0);
    if (derived >= 0) {
      derived = p12_pbe(iv.data(), pbe.ivLength, iterations, 2, password_, passwordLength_,
                        salt.value, salt.len, nullptr, 0);
    }
    if (derived < 0) return derived;
    void* des = nullptr;
    int result = Vrisk_desKey(&des, context_, 0, key.data(), pbe.keyLength);
    if (result >= 0) result = Vrisk_des(des, 1, iv.data(), content, content, length);
    // Disposal comes before the result is tested, so a failed decryption does not leave the key
    // object behind.
    Vrisk_dispose(&des);
    if (result < 0) return result;
    // Every padding byte is checked, without a branch on which one fails.
    const int pad = content[length - 1];
    // The mask gathers every failure and is tested once at the end. With length 16 and pad 3, k =
    // 1 to 3 require bytes 15, 14 and 13 to be 3, and k = 4 to 8 are masked out. Reading eight
    // bytes back is within bounds because length is at least 8.
    unsigned bad = vrisk::ct_mask_if(pad < 1 || pad > 8);
    for (int k = 1; k <= 8; ++k) {
      bad |= vrisk::ct_mask_if(k <= pad) & ~vrisk::ct_equal(content[length - k], pad);
    }
    if (bad != 0) return Vrisk_ERR_BAD_PADDING;
    return length - pad;
  }

  // In the scan patterns, [n] receives an element's content and [n+] the whole element with its
  // header, the form that oid_content and iterations_of need. The slot after the last * receives
  // what follows the element, and the loop continues there until nothing remains.
  int content_infos(unsigned char* p, int remaining) {
    while (remaining > 0) {
      Vrisk_asn1elem_t slots[6] = {};
      int status = Vrisk_asn1_scan("30(06[0+]A0[1])*[2]", p, remaining, slots);
      if (status < 0) return status;
      // The position of the next element and the explicit content are saved here because the inner
      // scan below reuses slots.
      unsigned char* next = slots[2].value;
      const int next_remaining = slots[2].len;
      Vrisk_asn1elem_t explicit_content = slots[1];
      if (oid_is(slots[0], kData)) {
        status = Vrisk_asn1_scan("04(30[0])", explicit_content.value, explicit_content.len, slots);
        if (status < 0) return status;
        status = safe_bags(slots[0].value, slots[0].len);
      } else if (oid_is(slots[0], kEncryptedData)) {
        status = encrypted_data(explicit_content);
      } else {
        // An unknown content type fails the whole file, whereas an unknown bag type is skipped.
        status = Vrisk_ERR_ALGORITHM;
      }
      if (status < 0) return status;
      p = next;
      remaining = next_remaining;
    }
    return 0;
  }

  int encrypted_data(const Vrisk_asn1elem_t& field) {
    Vrisk_asn1elem_t slots[6] = {};
    int status = Vrisk_asn1_scan("30(02[0]30(06[1+]30(06[2+]30(04[3]02[4+]))80[5]))", field.value,
                                 field.len, slots);
    if (status < 0) return status;
    if (slots[0].len != 1 || slots[0].value[0] != 0) return Vrisk_ERR_VERSION;
    if (!oid_is(slots[1], kData)) return Vrisk_ERR_ALGORITHM;
    int number = -1;
    // Afterwards slots[5].value holds the plaintext. The next scan is bounded by plain, not
    // slots[5].len, so the padding is not parsed as data.
    const int plain = decrypt(slots[2], slots[3], slots[4], slots[5].value, slots[5].len, &number);
    if (number >= 0 && number <= 5) token()->encryptedContentPbe = number;
    if (plain < 0) return plain;
    Vrisk_asn1elem_t contents[1] = {};
    status = Vrisk_asn1_scan("30[0]", slots[5].value, plain, contents);
    if (status < 0) return status;
    return safe_bags(contents[0].value, contents[0].len);
  }

  int safe_bags(unsigned char* p, int remaining) {
    while (remaining > 0) {
      Vrisk_asn1elem_t slots[4] = {};
      int status = Vrisk_asn1_scan("30(06[0+]A0[1]31?[2])*[3]", p, remaining, slots);
      if (status < 0) {
        // The second pattern accepts the bag's fields without their enclosing SEQUENCE. The slots
        // are cleared first so that nothing from the failed attempt can pass for an attribute set
        // that is absent.
        slots[0] = slots[1] = slots[2] = slots[3] = {};
        status = Vrisk_asn1_scan("06[0+]A0[1]31?[2]*[3]", p, remaining, slots);
      }
      if (status < 0) return status;
      // Stays null when the bag yields no item to describe. Its attributes are then still scanned,
      // so malformed ones are still an error, but no label is set.
      void* target = nullptr;
      status = bag(arc_under(slots[0], kBagPrefix), slots[1], &target);
      if (status < 0) return status;
      if (slots[2].value != nullptr) {
        status = attributes(slots[2], target);
        if (status < 0) return status;
      }
      p = slots[3].value;
      remaining = slots[3].len;
    }
    return 0;
  }

  // One bag's value; *target receives the item its attributes describe.
  int bag(int type, const Vrisk_asn1elem_t& value, void** target) {
    switch (type) {
      case kCertBag:
        return cert_bag(value, target);
      case kSecretBag: {
        Vrisk_asn1elem_t slots[2] = {};
        const int status = Vrisk_asn1_scan("30(06[0]A0[1])", value.value, value.len, slots);
        if (status < 0) return status;
        return Vrisk_token_addBlob(target, *handle_, slots[0].value, slots[0].len, slots[1].value,
                                   slots[1].len);
      }
      // After decryption the slot holds a plain key, which takes the same path as an unencrypted
      // key bag, with the length shortened by the padding.
      case kShroudedKeyBag: {
        Vrisk_asn1elem_t slots[4] = {};
        int status =
            Vrisk_asn1_scan("30(30(06[0+]30(04[1]02[2+]))04[3])", value.value, value.len, slots);
        if (status < 0) return status;
        int number = -1;
        const int plain =
            decrypt(slots[0], slots[1], slots[2], slots[3].value, slots[3].len, &number);
        if (number >= 0 && number <= 5) token()->shroudedKeyPbe = number;
        if (plain < 0) return plain;
        return key_bag(slots[3].value, plain, target);
      }
      case kKeyBag:
        return key_bag(value.value, value.len, target);
      default:
        return 0;
    }
  }

  int cert_bag(const Vrisk_asn1elem_t& value, void** target) {
    Vrisk_asn1elem_t slots[2] = {};
    const int status = Vrisk_asn1_scan("30(06[0+]A0(04[1]))", value.value, value.len, slots);
    if (status < 0) return status;
    if (!oid_is(slots[0], kX509Certificate)) return Vrisk_ERR_ALGORITHM;
    // The certificate must lie inside its OCTET STRING.
    const int size = asn1_elementSize(slots[1].value, slots[1].len);
    if (size < 0) return size;
    void* certificate = nullptr;
    int result = Vrisk_cert(&certificate, context_, slots[1].value);
    if (result >= 0) result = Vrisk_token_addCert(*handle_, certificate);
    // Only result 1 makes the certificate the target of the bag's attributes. The pointer is set
    // before the local reference is dropped and relies on the token's own.
    if (result == 1) *target = certificate;
    Vrisk_dispose(&certificate);  // the token holds its own reference
    // A certificate reported as already paired does not stop the import; the remaining bags are
    // still read.
    return result == Vrisk_ERR_ALREADY_PAIRED ? 0 : result;
  }

  int key_bag(const unsigned char* der, int length, void** target) {
    void* key = nullptr;
    int result = Vrisk_importKey(&key, context_, 2, der, length);
    void* entry = nullptr;
    if (result >= 0) result = Vrisk_token_addKey(&entry, *handle_, key);
    Vrisk_dispose(&key);  // the entry or the certificate holds its own reference
    // Only result 0 passes the entry on for labelling. A positive result is also success, but
    // leaves the target null.
    if (result == 0) *target = entry;
    // A repeated key is tolerated, so a file that lists one twice still loads.
    if (result == Vrisk_ERR_DUPLICATE_KEY || result == Vrisk_ERR_ALREADY_PAIRED) return 0;
    return result < 0 ? result : 0;
  }

  int attributes(const Vrisk_asn1elem_t& set, void* target) {
    unsigned char* p = set.value;
    int remaining = set.len;
    while (remaining > 0) {
      Vrisk_asn1elem_t slots[4] = {};
      const int status = Vrisk_asn1_scan("30[0+](06[1+]31(X[2]*))*[3]", p, remaining, slots);
      if (status < 0) return status;
      if (target != nullptr && oid_is(slots[1], kFriendlyName)) {
        // The converted text is a separate allocation, released right after the label call whether
        // or not that call succeeded.
        char* text = wc2utf8(slots[2].value, slots[2].len);
        if (text == nullptr) return Vrisk_ERR_NO_MEMORY;
        const int labelled = Vrisk_setLabel_utf8(target, text);
        std::free(text);
        if (labelled < 0) return labelled;
      } else if (oid_is(slots[1], kTrust) && vrisk::certificate_of(target) != nullptr &&
                 slots[2].len >= 1 && slots[2].len <= 4) {
        // Sign-extends a big-endian integer of one to four bytes. The single byte 0x80 starts from
        // all ones and becomes 0xFFFFFF80, or -128; the bytes 01 00 start from zero and give 256.
        uint32_t bits = (slots[2].value[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
        for (int k = 0; k < slots[2].len; ++k) bits = (bits << 8) | slots[2].value[k];
        Vrisk_cert_setTrust(target, static_cast<int>(bits));
      }
      p = slots[3].value;
      remaining = slots[3].len;
    }
    return 0;
  }

 private:
  void** handle_;
  void* context_;
  const unsigned char* password_;
  int passwordLength_;
};

// Slot 2 is the octet content the MAC covers and slot 7 the list of content infos inside it. Slots
// 4, 5 and 6 are the stored MAC, its salt and the optional iteration count. Nothing in slot 7 is
// interpreted or decrypted until the MAC has matched.
int parse(void** handle, void* context, unsigned char* der, int length,
          const unsigned char* password, int passwordLength) {
  Vrisk_asn1elem_t slots[8] = {};
  int status =
      Vrisk_asn1_scan("30(02[0]30(06[1+]A0(04[2](30[7])))30(30(30(06[3+]X?:)04[4])04[5]02?[6+]))",
                      der, length, slots);
  if (status < 0) return status;
  if (slots[0].len != 1 || slots[0].value[0] != 3) return Vrisk_ERR_VERSION;
  if (!oid_is(slots[1], kData) || !oid_is(slots[3], kSha1)) return Vrisk_ERR_ALGORITHM;
  int iterations = 0;
  status = iterations_of(slots[6], &iterations);
  if (status < 0) return status;
  unsigned char mac[20];
  // The MAC must be computed before content_infos runs, because decryption overwrites the very
  // bytes it covers.
  status = p12_pbe(mac, 20, iterations, 3, password, passwordLength, slots[5].value, slots[5].len,
                   slots[2].value, slots[2].len);
  if (status < 0) return status;
  // A stored MAC of the wrong length fails through the mask and skips the loop. Otherwise the
  // differences of all 20 bytes are combined, so the time does not tell where the first one is. A
  // wrong password ends here too, as an integrity error.
  unsigned differs = vrisk::ct_mask_if(slots[4].len != 20);
  for (int k = 0; k < 20 && slots[4].len == 20; ++k) differs |= slots[4].value[k] ^ mac[k];
  if (differs != 0) return Vrisk_ERR_INTEGRITY;

  // Created only now, so a failed MAC check leaves *handle as the caller had it.
  auto* token = reinterpret_cast<Pkcs12TokenBody*>(
      vrisk::token_new(handle, context, Vrisk_T_PKCS12, sizeof(Pkcs12TokenBody)));
  if (token == nullptr) return Vrisk_ERR_NO_MEMORY;
  // -1 stands for no such PBE met, since 0 is a valid table index.
  token->encryptedContentPbe = -1;
  token->shroudedKeyPbe = -1;
  token->macIterations = iterations;
  Parser parser(handle, context, password, passwordLength);
  status = parser.content_infos(slots[7].value, slots[7].len);
  if (status < 0) {
    // An error midway discards the items already added; the caller never gets a partly filled
    // token.
    Vrisk_dispose(handle);
    return status;
  }
  return 0;
}

}  // namespace

// The buffer is consumed: once its length is known it is zeroed on success and failure alike, so a
// caller who needs the file again must keep a copy. Rejected arguments or an unreadable outer
// header leave it unchanged.
int Vrisk_p12(void** handle, void* context, unsigned char* der, const unsigned char* password,
              int passwordLength) {
  if (handle == nullptr || !vrisk::is_software_context(context) || der == nullptr ||
      passwordLength < 0 || (password == nullptr && passwordLength != 0)) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  // No buffer size is passed in, so the length comes from the outer element's own header. The
  // caller must supply the complete element in writable memory.
  const int length = asn1_elementSize(der, -1);
  if (length < 0) return length;
  const int status = parse(handle, context, der, length, password, passwordLength);
  // Decryption worked in place: nothing of the plaintext stays behind.
  vrisk::secure_zero(der, static_cast<size_t>(length));
  return status;
}

// Each output pointer may be null. The PBE values are table indexes, the OID arc minus one, or -1;
// if several parts were encrypted, the last one read is reported.
int Vrisk_p12_info(void* token, int* contentPbe, int* keyPbe, int* macIterations) {
  auto* body = vrisk::body_if<Pkcs12TokenBody>(token, Vrisk_T_PKCS12);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (contentPbe != nullptr) *contentPbe = body->encryptedContentPbe;
  if (keyPbe != nullptr) *keyPbe = body->shroudedKeyPbe;
  if (macIterations != nullptr) *macIterations = body->macIterations;
  return 0;
}
