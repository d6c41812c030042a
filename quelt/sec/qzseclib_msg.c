/* Default texts of the security layer's catalog "qzseclib.cat", set 1. */
#include "quelt/sec/qzseclib_msg.h"

#include <stddef.h>

/* Holds the built-in message texts of the security layer and hands them out by message number.
   Designated initializers place each text at its own number, so entries may stand in any order and
   a number without a text is left as a null pointer. The lookup function below turns null slots
   and numbers outside the table into one fixed sentence, so its result can go straight into a
   formatting call. */
const char* const cu_mesgtbl_qzseclib_msg[QZSECLIB_MESSAGE_COUNT] = {
    [0] = "Reserved: DO NOT USE!",
    [QZSECLIB_MSG_BAD_PARAMETER] =
        "2650-500 libqz_mss: Incorrect parameters provided to %1$s.\n"
        "\tPositional parameter number: %2$d\n"
        "\tParameter value: 0x%3$x\n",
    [QZSECLIB_MSG_NO_MEMORY] =
        "2650-501 libqz_mss: Memory allocation failure in %1$s.\n"
        "\tAttempted allocation: %2$d bytes\n",
    [QZSECLIB_MSG_BAD_KEY_TYPE] =
        "2650-510 libqz_mss: The key provided does not have a\n"
        "\tsupported type (0x%1$08x) or is mal-formatted.\n",
    [QZSECLIB_MSG_BAD_BUFFER] =
        "2650-604 libqz_crypt: Invalid buffer provided for decryption "
        "routine (%1$s):buffer length(%2$d)\n",
    [QZSECLIB_MSG_CIPHER_FAILED] =
        "2650-570 qzmss_crypto Failure:  A Vrisk cryptographic routine encountered\n"
        "an error during its execution.\n"
        "Name of the failing routine: %1$s\n"
        "Return code from failing routine: %2$d\n"
        "Contact Vorda Customer Service Support and report this problem.\n"
        "File name: %3$s\n"
        "Line number: %4$d\n",
    [QZSECLIB_MSG_BAD_KEY_VALUE] =
        "2650-572 qzmss_crypto Failure:  The value of the typed key provided is\n"
        "not valid: it does not represent a valid PKCS#8 encoded private or SPKI\n"
        "encoded public key.\n"
        "Key type: 0x%1$x\n"
        "Decoded key type: %2$d\n"
        "Contact Vorda Customer Service Support and report this problem.\n"
        "File name: %3$s\n"
        "Line number: %4$d\n",
    [QZSECLIB_MSG_BAD_MESSAGE] =
        "2650-573 qzscrypto Failure:  The decrypted message is not valid.\n"
        "Please ensure that the cipher provided was not corrupted before decrypting it\n"
        "and that the key used for decrypting the cipher pairs the key used for\n"
        "encrypting the message.\n"
        "File name: %1$s\n"
        "Line number: %2$d\n",
    [QZSECLIB_MSG_KEY_FILE] =
        "2650-574 libqz_sec: The key file %1$s cannot be written: %2$s.\n",
    [QZSECLIB_MSG_KEY_UNDECODED] =
        "2650-577 qzscrypto Failure:  Unable to decode the private/public key\n"
        "material from the PKCS#8/SPKI format.\n"
        "Please ensure that the private and public keys provided are valid and in pair.\n"
        "File name: %1$s\n"
        "Line number: %2$d\n",
};

/* Has no placeholders, so it formats correctly whatever arguments the caller passes along with it. */
const char cu_badid_qzseclib_msg[] = "Bad message id for message set qzseclib_msg";

/* Returns a static string that the caller must not free, and never NULL. Number 0 is inside the
   range and yields the reserved entry's text. */
const char* qzseclib_message_text(int number) {
  /* The range tests must come before the null test: the || stops at the first true part, so a
     negative or too large number never indexes the table. */
  if (number < 0 || number >= QZSECLIB_MESSAGE_COUNT || cu_mesgtbl_qzseclib_msg[number] == NULL)
    return cu_badid_qzseclib_msg;
  /* The arguments given with this text must match its positional placeholders in number and type. */
  return cu_mesgtbl_qzseclib_msg[number];
}
