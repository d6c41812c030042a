/* The security layer's message catalog "qzseclib.cat", set 1: message ids
 * 2650-NNN, with the built-in default text of each message by its number.
 * The stand-in holds the texts that this system's components raise; the
 * other numbers of the table belong to components that are not part of it
 * and have no text here. */
#ifndef QUELT_SEC_QZSECLIB_MSG_H
#define QUELT_SEC_QZSECLIB_MSG_H

#ifdef __cplusplus
extern "C" {
#endif

#define QZSECLIB_CATALOG "qzseclib.cat"
#define QZSECLIB_SET 1
/* Entries of the table, by message number; entry 0 is reserved. */
#define QZSECLIB_MESSAGE_COUNT 590

/* Message numbers with a text. */
#define QZSECLIB_MSG_BAD_PARAMETER 179 /* 2650-500 */
#define QZSECLIB_MSG_NO_MEMORY 180     /* 2650-501 */
#define QZSECLIB_MSG_BAD_KEY_TYPE 189  /* 2650-510 */
#define QZSECLIB_MSG_BAD_BUFFER 245    /* 2650-604 */
#define QZSECLIB_MSG_CIPHER_FAILED 568 /* 2650-570 */
#define QZSECLIB_MSG_BAD_KEY_VALUE 569 /* 2650-572 */
#define QZSECLIB_MSG_BAD_MESSAGE 570   /* 2650-573 */
#define QZSECLIB_MSG_KEY_FILE 571      /* 2650-574 */
#define QZSECLIB_MSG_KEY_UNDECODED 574 /* 2650-577 */

/* Default texts by message number; NULL where the stand-in has none. */
extern const char* const cu_mesgtbl_qzseclib_msg[QZSECLIB_MESSAGE_COUNT];
/* The text for a number outside the table or without a text. */
extern const char cu_badid_qzseclib_msg[];

/* The default text of a message: the table's entry, or
 * cu_badid_qzseclib_msg. */
const char* qzseclib_message_text(int number);

#ifdef __cplusplus
}
#endif

#endif
