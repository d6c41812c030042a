/* The message-decryption module: opens messages that a peer enciphered
 * under a typed key of the security library (sec_key_s), in the formats
 * below, and gives the plain bytes back in a buffer (sec_buffer_s).
 *
 * Formats (all integers big-endian, unsigned; m the RSA block size of the
 * key type, 64 or 128; b the cipher block, 16 for AES and 8 for DES):
 *   RSA version 1:      0x01, L (4 bytes), k blocks of m bytes
 *   RSA version 2:      0x02, k blocks of m bytes; their joined payload
 *                       starts with L (4 bytes), then the L plain bytes
 *   symmetric, fixed IV: 0x01, L (4 bytes), k * b bytes of CBC ciphertext
 *   symmetric, random IV: IV (b bytes), k * b bytes of CBC ciphertext whose
 *                       plain text ends with p filler bytes and then p
 * Each RSA block decrypts to n bytes (n the modulus size of the key as
 * imported): 0x00, n - 2 payload bytes, 0xFF; the payloads are joined in
 * block order. A private key (blob or PKCS#8) opens what the matching
 * public key made and a public key (blob or SubjectPublicKeyInfo) what the
 * private key made.
 *
 * THESE FORMATS ARE WEAK, and are kept only because peers send them: the
 * fixed-IV formats take the key's own first bytes as the IV (the same IV for
 * every message, and part of the key in the open); the RSA formats use the
 * raw RSA operation with nothing but the two framing bytes, no random
 * padding, so equal blocks give equal ciphertext and nothing protects
 * against chosen-ciphertext attacks; and no format carries an integrity
 * check. Do not use them for anything new: take OAEP for RSA and an
 * authenticated cipher mode for symmetric keys.
 *
 * Results: 0 on success, else a code below, with the calling thread's error
 * object set (catalog "qzseclib.cat", set 1, quelt/sec/qzseclib_msg.h):
 *   4  arguments or key refused (messages 179, 189)
 *   6  memory ran out (180)
 *   7  the message's length or format does not fit (245)
 *   27 the key's type or value cannot be used (189, 569)
 *   29 a cipher routine failed or the decrypted message is not valid
 *      (568, 570, 574)
 * On success out->value is a malloc'd block of exactly out->length bytes,
 * which the caller owns and releases with sec_release_buffer. On failure
 * nothing is left allocated and no output holds bytes that were not
 * decrypted: argument and format errors leave out as it was, later
 * failures leave it {0, NULL} (the random-IV routines leave it as it was).
 *
 * Symmetric keys need their schedule first: mss__compute_des_schedule or
 * mss__compute_aes_schedule stores a cipher-library key object in
 * key->schedule, which the caller disposes of with Vrisk_dispose when it
 * releases the key.
 *
 * The routines are reentrant. The module keeps no state between calls but
 * its trace registration (component "_SEM"), made once per process. */
#ifndef KELMO_SECURITY_MSS_QZMSS_H
#define KELMO_SECURITY_MSS_QZMSS_H

#include <pthread.h>
#include <stdint.h>

#include "quelt/sec/sec.h"
#include "quelt/tr/trace.h"

typedef int32_t qz_int32_t;
typedef uint32_t qz_uint32_t;
typedef uint32_t sec_boolean_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define MSS_E_ARGUMENT 4
#define MSS_E_MEMORY 6
#define MSS_E_BUFFER 7
#define MSS_E_KEY 27
#define MSS_E_CRYPTO 29

/* Key types the module knows, in the order of each list. */
#define MSS_KEY_TYPE_COUNT 7
#define MSS_SYM_KEY_TYPE_COUNT 5
#define MSS_ASYM_KEY_TYPE_COUNT 2
extern const qz_uint32_t mss__key_types[MSS_KEY_TYPE_COUNT];
extern const qz_uint32_t mss__sym_key_types[MSS_SYM_KEY_TYPE_COUNT];
extern const qz_uint32_t mss__asym_key_types[MSS_ASYM_KEY_TYPE_COUNT];

/* Public decrypt routines. The names without a suffix check their
 * arguments and accept only their own key types; those ending in 2 or 3
 * expect a key that passes mss__key_valid, an in with bytes and an out to
 * fill, and refuse a key of another family (code 4, message 189). */
qz_int32_t mss_rsa_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_rsa_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_rsa_decrypt_message3(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_aes_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_aes_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_aes_riv_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_des_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_des_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
qz_int32_t mss_des_riv_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);

/* Internal routines, exported for the module's own units. */
/* Decrypts all of in in CBC mode into outval (room for outlen bytes), the
 * IV taken from the key's first bytes. */
qz_int32_t mss__sym_decrypt_message(sec_key_t key, sec_buffer_t in, int outlen,
                                    unsigned char* outval);
/* Takes the IV from in's first block, decrypts the rest into outval (room
 * for *outlen bytes) and lowers *outlen by the filler count and its byte. */
qz_int32_t mss__sym_riv_decrypt_message(sec_key_t key, sec_buffer_t in, int* outlen,
                                        unsigned char* outval);
/* The RSA block loop over all of in: writes at most outlen payload bytes. */
qz_int32_t mss__rsa_decrypt_message(sec_key_t key, sec_buffer_t in, int outlen,
                                    unsigned char* outval);

/* Key routines. */
qz_int32_t mss__compute_des_schedule(sec_key_t key);
qz_int32_t mss__compute_aes_schedule(sec_key_t key);
/* A heap copy of mss__key_types in key_buffer (released with
 * sec_release_buffer), with *count = 7 and *keys pointing to the copy. */
qz_int32_t mss__get_key_types(sec_buffer_t key_buffer, qz_int32_t* count, qz_uint32_t** keys);
sec_boolean_t mss__key_type_valid(qz_uint32_t type);
sec_boolean_t mss__sym_key_type_valid(qz_uint32_t type);
sec_boolean_t mss__asym_key_type_valid(qz_uint32_t type);
/* Full check: a listed type, a value, the exact length of a symmetric
 * type, an RSA blob of the right kind and length or DER RSA material. */
sec_boolean_t mss__key_valid(sec_key_t key);
/* Type and length only (RSA: the blob lengths of the type). */
sec_boolean_t mss__key_valid2(sec_key_t key);
/* The RSA key type (0x40305 or 0x50306) whose modulus size fits the key
 * value: 0, 27 or 29. */
qz_int32_t mss__rsa_key_type(sec_buffer_t keybuf, qz_uint32_t* keytype);
/* The argument check of the public routines: 0 or 4. */
qz_int32_t mss__check_args(const char* routine, sec_key_t key, sec_buffer_t in, sec_buffer_t out);

/* Trace of the component "_SEM", categories 0 "Errors", 1 "Info", 2 "API",
 * 3 "Perf" and 4 "Cipher"; their level bytes are set by the trace facility. */
#define MSS_TRACE_COMPONENT "_SEM"
#define MSS_TRACE_CATEGORY_COUNT 5
extern pthread_once_t mss__trace_register_once;
extern const tr_category_t mss__trace_categories[MSS_TRACE_CATEGORY_COUNT];
extern unsigned char mss__trace_detail_levels[MSS_TRACE_CATEGORY_COUNT];
qz_int32_t mss__trace_register_qzmss(void);
void mss__trace_unregister_qzmss(void);
qz_int32_t mss__trace_routine_end(const char* function, qz_int32_t rc);
qz_int32_t mss__trace_cipher_header(sec_buffer_t buff);

#ifdef __cplusplus
}
#endif

#endif
