// Short names of the X.500 attribute types 2.5.4.x, as RFC 2253 text uses
// them. X254iMAP maps the last arc to an offset into ATTR_254_NAMES (0: no
// short name); the block starts with an empty name so that 0 stays free.
#include "cipher/text_internal.h"

const unsigned char X254iMAP[X254_MAP_SIZE] = {
    0,  0,   0,   1, 4, 7, 20, 22, 24, 27, 34, 36, 39, 0, 0, 0, 0, 45, 0, 0,  0,  0,
    0,  0,   0,   0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0,  0, 56, 61, 71,
    80, 100, 121, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0,  0, 0,  0,  133,
};

const char ATTR_254_NAMES[] =
    "\0"
    "CN\0"
    "SN\0"
    "serialNumber\0"
    "C\0"
    "L\0"
    "ST\0"
    "STREET\0"
    "O\0"
    "OU\0"
    "TITLE\0"
    "postalCode\0"
    "name\0"
    "givenName\0"
    "initials\0"
    "generationQualifier\0"
    "x500UniqueIdentifier\0"
    "dnQualifier\0"
    "pseudonym\0";
