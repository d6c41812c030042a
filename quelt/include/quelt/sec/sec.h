/* The security library: buffers and typed keys, secret-key generation,
 * message signing and checking with a shared secret key, this node's host
 * key pair and the store of trusted host tokens (the public keys of other
 * nodes, by host name).
 *
 * Every function returns 0 on success or one of the SEC_E_* codes below; no
 * function traces or logs, and no key byte ever leaves the library except in
 * a buffer handed to the caller. Buffers the library fills are allocated by
 * it and released with sec_release_buffer, which wipes them first.
 *
 * Files (under the state root; formats in quelt/sec/FORMATS.md):
 *   "/var/qz/sec/host.key"       this node's private host key, mode 0600
 *   "/var/qz/sec/host.pub"       its public key, the node's host token
 *   "/var/qz/sec/trusted_hosts"  trusted host tokens, mode 0600
 *   "/var/qz/sec/host_rsa.key", "/var/qz/sec/host_rsa.pub"
 *                                this node's RSA host key pair (blobs), 0600
 *   "/var/qz/sec/trusted_host_keys"  trusted RSA host public keys, 0600
 * The key pairs are made the first time they are needed. */
#ifndef QUELT_SEC_SEC_H
#define QUELT_SEC_SEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer: length bytes at value. The length stays unsigned, as the
 * node-management daemon's signing and token code has always passed it;
 * readers that take it as a signed 32-bit count refuse lengths above
 * INT32_MAX. */
typedef struct sec_buffer_s {
  uint32_t length;
  void* value;
} sec_buffer_desc, *sec_buffer_t;

/* A typed key: its kind (SEC_KEY_TYPE_*), its format version, and its
 * length bytes at value. schedule is the expanded form that a cipher keeps
 * beside a symmetric key; it belongs to the cipher that made it, which also
 * releases it (sec_release_key leaves it alone). */
typedef struct sec_key_s {
  uint32_t type;
  int32_t version;
  int32_t length;
  void* value;
  void* schedule;
} sec_key_desc, *sec_key_t;

/* Key types. */
#define SEC_KEY_TYPE_DES 0x10101u
#define SEC_KEY_TYPE_DES_2 0x10202u
#define SEC_KEY_TYPE_3DES 0x20203u
#define SEC_KEY_TYPE_AES_256 0x30204u
#define SEC_KEY_TYPE_RSA_512 0x40305u
#define SEC_KEY_TYPE_RSA_1024 0x50306u
#define SEC_KEY_TYPE_AES_128 0x60207u

/* RSA key blobs (layout in quelt/sec/FORMATS.md): byte 0 tells the kind,
 * bytes 1-2 the modulus length in bits, big-endian. */
#define SEC_RSA_BLOB_PRIVATE 0x11
#define SEC_RSA_BLOB_PUBLIC 0x12
/* Bits of the host key pair that every node keeps beside its host token. */
#define SEC_HOST_RSA_KEY_BITS 1024

/* Result codes. */
#define SEC_E_OK 0
#define SEC_E_ARGUMENT 1   /* a required argument is missing or malformed */
#define SEC_E_MEMORY 2     /* memory ran out */
#define SEC_E_FLAGS 3      /* the flag word asks for a method this library lacks */
#define SEC_E_SIGNATURE 4  /* the signature does not match */
#define SEC_E_NOT_FOUND 5  /* no token stored under that name */
#define SEC_E_STORAGE 6    /* a key file cannot be read or written */
#define SEC_E_CRYPTO 7     /* the cryptographic library failed */
#define SEC_E_TOKEN_TYPE 8 /* a token type the library does not know */
#define SEC_E_LOCKED 9     /* the token store stayed locked by another process */
/* The trusted host list file cannot be read or written, or is malformed
 * (the host-token store's code for what SEC_E_STORAGE is to key files). */
#define SEC_E_TRUSTED_HOSTS_FILE 21

/* Flag word of sec_prepare_message and sec_process_message: a keyed digest
 * (HMAC-SHA-256) of the message under the shared secret key. */
#define SEC_F_KEYED_DIGEST 0x100000u
/* Length of the signature that SEC_F_KEYED_DIGEST makes. */
#define SEC_KEYED_DIGEST_LENGTH 32u
/* Length of a key that sec_generate_key makes. */
#define SEC_SECRET_KEY_LENGTH 32u
/* Longest key accepted for signing and checking. */
#define SEC_MAX_KEY_LENGTH 4096u

/* Token type of sec_get_localhost_token: this node's public host key. */
#define SEC_TOKEN_HOST_PUBLIC_KEY 2
/* Length of a host public key and of a host-key signature. */
#define SEC_HOST_PUBLIC_KEY_LENGTH 32u
#define SEC_HOST_SIGNATURE_LENGTH 64u
/* Longest host name and longest token the trusted store accepts. */
#define SEC_MAX_HOST_NAME_LENGTH 255u
#define SEC_MAX_TOKEN_LENGTH 4096u

/* Signs message with key (flags must be SEC_F_KEYED_DIGEST) into signature,
 * which receives a new buffer. */
int sec_prepare_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                        sec_buffer_t signature);
/* Checks signature over message with key; SEC_E_SIGNATURE when it does not
 * match. The comparison takes the same time wherever the bytes differ. */
int sec_process_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                        sec_buffer_t signature);

/* Fills key with a new secret key of SEC_SECRET_KEY_LENGTH random bytes. */
int sec_generate_key(sec_buffer_t key);

/* Wipes and frees the buffer's bytes and sets it to {0, NULL}; NULL and an
 * empty buffer are allowed. Only for buffers this library filled. */
void sec_release_buffer(sec_buffer_t buffer);
/* The same for a typed key's bytes; the schedule is left to its cipher. */
void sec_release_key(sec_key_t key);

/* This node's host token of that type (SEC_TOKEN_HOST_PUBLIC_KEY) into a new
 * buffer; makes the host key pair when there is none yet. */
int sec_get_localhost_token(int token_type, sec_buffer_t token);
/* Signs data with this node's private host key (Ed25519) into a new buffer
 * of SEC_HOST_SIGNATURE_LENGTH bytes. */
int sec_sign_with_host_key(sec_buffer_t data, sec_buffer_t signature);
/* Checks a host-key signature over data against a host token (a public key). */
int sec_verify_host_signature(sec_buffer_t token, sec_buffer_t data, sec_buffer_t signature);

/* Trusts token under the host name, replacing what was stored under it.
 * Host names are compared without regard to case. */
int sec_store_host_token(const char* host_name, sec_buffer_t token);
/* The same token under each of count host names, in one update of the store
 * (one lock, one read, one write): all are stored or, on an error, none. */
int sec_store_host_tokens(const char* const* host_names, uint32_t count, sec_buffer_t token);
/* Forgets the token of the host name; SEC_E_NOT_FOUND when none is stored. */
int sec_delete_host_token(const char* host_name);
/* The token stored under the host name into a new buffer. */
int sec_get_host_token(const char* host_name, sec_buffer_t token);

/* RSA host keys, as typed keys of SEC_KEY_TYPE_RSA_1024 in blob form.
 * With no host name: this node's own pair (made the first time it is
 * needed), into private_key and public_key, either of which may be NULL.
 * With a host name: that host's public key as trusted on this node
 * (SEC_E_NOT_FOUND when none is), into public_key; private_key must then be
 * NULL. Each key asked for receives new bytes, released with
 * sec_release_key; on failure both are left as {type 0, length 0, NULL}. */
int sec_read_host_keys(const char* host_name, sec_key_t private_key, sec_key_t public_key);
/* Trusts an RSA public key (a public key blob of SEC_KEY_TYPE_RSA_512 or
 * SEC_KEY_TYPE_RSA_1024) under the host name, replacing what was stored. */
int sec_store_host_public_key(const char* host_name, sec_key_t public_key);
/* Forgets the host name's trusted RSA public key; SEC_E_NOT_FOUND when none
 * is stored. */
int sec_delete_host_public_key(const char* host_name);

/* Typed keys in the library's marshalled form (quelt/sec/FORMATS.md): type,
 * version and value length, 4 bytes each big-endian, then the value.
 * sec_unmarshal_typed_key reads one whole form of a known key type (a
 * symmetric type with its exact length) into key, whose value is new bytes;
 * on failure key is {0, 0, 0, NULL, NULL}. Results 0, 1 (no buffer, or not
 * one whole key; message 179 or 189) or 2 (no memory, 180). */
int sec_unmarshal_typed_key(sec_buffer_t marshalled, sec_key_t key);
/* Writes key to the key file at path (under the state root) in the
 * marshalled form, replacing the file as a whole: a temporary file of mode
 * 0600 beside it, flushed and renamed into place; missing directories are
 * made. Results: 0 when the key is stored, else 1 (a bad path or key;
 * message 179) or 6 (the file cannot be written; message 571). The routine
 * gives no other result: never a negative one nor 9. */
int sec_write_typed_key(const char* path, sec_key_t key);
/* Wipes and frees a typed key's bytes and sets it to {0, 0, 0, NULL, ...};
 * the schedule is left to its cipher. NULL and an empty key are allowed. */
void sec_release_typed_key(sec_key_t key);

/* Conversions of RSA key blobs to standard DER. The blob's own header tells
 * its length. The output buffer receives a block from malloc, which the
 * caller may wipe and free (or release with sec_release_buffer). On failure
 * the output is {0, NULL}, the calling thread's error object is set
 * (catalog "qzseclib.cat", quelt/sec/qzseclib_msg.h) and the result is 4 (a
 * missing argument or kind), 6 (no memory) or 29 (the bytes are not a key
 * of that kind, or libcrypto failed).
 *   sec__generate_pub_spki: public blob to a SubjectPublicKeyInfo;
 *   sec__generate_prv_crpld: private blob to an unencrypted PKCS#8
 *   PrivateKeyInfo. */
int sec__generate_pub_spki(const unsigned char* blob, sec_buffer_t der);
int sec__generate_prv_crpld(const unsigned char* blob, sec_buffer_t der);
/* The other way: a DER RSA key (SubjectPublicKeyInfo, PKCS#8 or PKCS#1) of
 * length bytes to a blob of that kind (SEC_RSA_BLOB_PUBLIC or
 * SEC_RSA_BLOB_PRIVATE; a private key gives either). The modulus must have a
 * multiple of 16 bits and its primes half as many each; a public blob holds
 * only exponents from 2^16 to 2^17 - 1. Codes and errors as above. */
int sec__generate_rsa_blob(const unsigned char* der, int32_t length, int kind, sec_buffer_t blob);

#ifdef __cplusplus
}
#endif

#endif
