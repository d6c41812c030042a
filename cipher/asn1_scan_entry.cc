// Public entries of the scanner and its diagnostic texts.
#include "cipher/asn1_internal.h"

namespace vrisk {

// Row n - 1 holds the text for diagnostic -n, so the order is fixed by the numbers the scanner
// returns. A row fits 32 characters and the NUL.
const char errors[10][33] = {
    "Unexpected end of format string",  "Extra data beyond format string",
    "Invalid tag definition character", "Tag index \"[...]\" not closed",
    "Catch-all tag not last in format", "Tag/len field ends beyond buffer",
    "Data does not match expected tag", "Grouping parenthesis mismatch",
    "Unexpected indefinite encoding",   "Value field ends beyond buffer",
};

}  // namespace vrisk

namespace {

bool is_diagnostic(int result) {
  return result >= -10 && result <= -1;
}

// Scans the whole input; a diagnostic number, an error code or the bytes
// consumed.
int scan_input(const char* format, unsigned char* data, int length, Vrisk_asn1elem_t* slots) {
  if (format == nullptr || data == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  if (length < 0) {
    // A negative length takes the size from the element's own header, read without a bound. An
    // indefinite element gives no size there, so it needs an explicit length.
    length = asn1_elementSize(data, -1);
    if (length < 0) return length;
  }
  const char* cursor = format;
  unsigned char* position = data;
  return asn1_scan('\0', &cursor, &position, data + length, slots);
}

}  // namespace

// Sorts diagnostics by cause: the listed ones blame the template, the rest the data.
int asn1_diagnosticCode(int diagnostic) {
  switch (diagnostic) {
    case -1:
    case -3:
    case -4:
    case -5:
    case -8:
      return Vrisk_ERR_BAD_TEMPLATE;
    default:
      return Vrisk_ERR_TEMPLATE_MISMATCH;
  }
}

int Vrisk_asn1_scan(const char* format, unsigned char* data, int length, Vrisk_asn1elem_t* slots) {
  const int result = scan_input(format, data, length, slots);
  return is_diagnostic(result) ? asn1_diagnosticCode(result) : result;
}

// Unlike Vrisk_asn1_scan, returns the raw diagnostic. The three outputs are written only for a
// diagnostic, not on success or for other error codes.
int Vrisk_asn1_scan_diags(const char* format, unsigned char* data, int length,
                          Vrisk_asn1elem_t* slots, const char** formatPosition,
                          unsigned char** dataPosition, const char** text) {
  const int result = scan_input(format, data, length, slots);
  if (!is_diagnostic(result)) return result;
  // Both positions come from slot 0, so without slots they are null.
  if (formatPosition != nullptr) *formatPosition = slots != nullptr ? slots[0].pfmt : nullptr;
  if (dataPosition != nullptr) *dataPosition = slots != nullptr ? slots[0].value : nullptr;
  // For example, -7 picks row 6, "Data does not match expected tag".
  if (text != nullptr) *text = vrisk::errors[-result - 1];
  return result;
}
