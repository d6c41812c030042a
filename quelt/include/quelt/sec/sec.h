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
 * The key pair is made the first time it is needed. */
#ifndef QUELT_SEC_SEC_H
#define QUELT_SEC_SEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sec_buffer_s {
  uint32_t length;
  void* value;
} sec_buffer_desc, *sec_buffer_t;

/* A typed key: its kind, its format version, and its bytes; schedule is the
 * expanded form a cipher may keep beside the key (none here). */
typedef struct sec_key_s {
  uint32_t type;
  uint32_t version;
  uint32_t length;
  void* value;
  void* schedule;
} sec_key_desc, *sec_key_t;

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
/* The same for a typed key's bytes and schedule. */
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
/* Forgets the token of the host name; SEC_E_NOT_FOUND when none is stored. */
int sec_delete_host_token(const char* host_name);
/* The token stored under the host name into a new buffer. */
int sec_get_host_token(const char* host_name, sec_buffer_t token);

#ifdef __cplusplus
}
#endif

#endif
