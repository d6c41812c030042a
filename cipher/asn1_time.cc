// UTCTime and GeneralizedTime values as calendar fields in UTC.
#include "cipher/asn1_internal.h"
#include "cipher/text_internal.h"

namespace {

// Entry 0 is December of the year before, entries 1-12 January to December.
const int kMonthLengths[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap(int year) {
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int month_length(int year, int month) {
  // The table holds 28 for February, so the leap day is added here. The month indexes the table
  // unchecked and must lie in 0 to 12.
  return month == 2 && is_leap(year) ? 29 : kMonthLengths[month];
}

// Reads the time text of one element.
class TimeText {
 public:
  TimeText(const unsigned char* text, int length) : text_(text), length_(length) {}
  bool digit_at(int i) const { return i < length_ && text_[i] >= '0' && text_[i] <= '9'; }
  // The two-digit number at i, or -1 when either is not a digit.
  int pair(int i) const {
    // The second character is read only if the first is a digit, and digit_at stops at the length,
    // so a pair cut off by the end gives -1.
    return digit_at(i) && digit_at(i + 1) ? (text_[i] - '0') * 10 + (text_[i + 1] - '0') : -1;
  }
  // Past the end this gives -1, which equals no character, so tests for '.', 'Z' or a sign simply
  // fail there.
  int at(int i) const { return i < length_ ? text_[i] : -1; }
  int length() const { return length_; }

 private:
  const unsigned char* text_;
  int length_;
};

}  // namespace

// Parses tag, length octet and text, moves the time to UTC and stores it. Nothing is written to
// fields unless the result is 0. A negative length gives no outer bound; the element's own length
// octet then limits the read.
int asn1_parseTime(const unsigned char* element, uint16_t fields[asn1_TIME_FIELDS], int length) {
  if (element == nullptr || fields == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  if (length >= 0 && length < 2) return Vrisk_ERR_TEMPLATE_MISMATCH;
  const int tag = element[0];
  const int size = element[1];
  // Ten characters are the shortest form (YYMMDDhhmm) and 23 the longest
  // (YYYYMMDDhhmmss.mmm+hhmm). The upper limit also turns away long-form DER lengths, whose first
  // octet is 0x80 or more.
  if ((tag != 0x17 && tag != 0x18) || size < 10 || size > 23) return Vrisk_ERR_TEMPLATE_MISMATCH;
  if (length >= 0 && size > length - 2) return Vrisk_ERR_TEMPLATE_MISMATCH;
  const TimeText text(element + 2, size);

  // The tag decides the year's width: two digits for UTCTime (RFC 5280:
  // below 50 is 20YY), four for GeneralizedTime.
  int i;
  int year;
  if (tag == 0x17) {
    const int yy = text.pair(0);
    if (yy < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    i = 2;
  } else {
    const int century = text.pair(0);
    const int yy = text.pair(2);
    if (century < 0 || yy < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    year = century * 100 + yy;
    i = 4;
  }
  int month = text.pair(i);
  int day = text.pair(i + 2);
  int hour = text.pair(i + 4);
  int minute = text.pair(i + 6);
  if (month < 0 || day < 0 || hour < 0 || minute < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
  i += 8;
  int second = 0;
  int millisecond = 0;
  // Seconds are optional, and a fraction is accepted only after them.
  if (text.digit_at(i)) {
    second = text.pair(i);
    if (second < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    i += 2;
    if (text.at(i) == '.' || text.at(i) == ',') {
      ++i;
      int digits = 0;
      for (; digits < 3 && text.digit_at(i); ++digits, ++i)
        millisecond = millisecond * 10 + (text.at(i) - '0');
      // A separator needs one to three digits after it; a fourth is refused, not rounded.
      if (digits == 0 || text.digit_at(i)) return Vrisk_ERR_TEMPLATE_MISMATCH;
      // Scales short fractions to milliseconds: ".5" reads as 5 and becomes 500.
      for (; digits < 3; ++digits) millisecond *= 10;
    }
  }
  // Stays 0 when the text ends without a zone, so such a time is taken as UTC already.
  int offset_minutes = 0;
  if (text.at(i) == 'Z') {
    ++i;
  } else if (text.at(i) == '+' || text.at(i) == '-') {
    const int sign = text.at(i) == '+' ? 1 : -1;
    const int offset_hour = text.pair(i + 1);
    const int offset_minute = text.pair(i + 3);
    if (offset_hour < 0 || offset_minute < 0 || offset_hour > 23 || offset_minute > 59)
      return Vrisk_ERR_TEMPLATE_MISMATCH;
    // "-0530" gives -330 minutes.
    offset_minutes = sign * (offset_hour * 60 + offset_minute);
    i += 5;
  }
  if (i != text.length()) return Vrisk_ERR_TEMPLATE_MISMATCH;

  // Must come before the day check, which uses the month as a table index.
  if (month < 1 || month > 12) return Vrisk_ERR_BAD_LENGTH;
  if (day < 1 || day > month_length(year, month) || hour > 23 || minute > 59 || second > 59)
    return Vrisk_ERR_TEMPLATE_MISMATCH;

  // Local time minus the offset is UTC; the carry moves at most one day.
  const int total = hour * 60 + minute - offset_minutes;
  // Total lies between -1439 and 2878, so one day either way is enough. 00:30 at +0100 gives -30:
  // carry -1, in_day 1410, hence 23:30 the day before.
  const int day_carry = total < 0 ? -1 : total >= 24 * 60 ? 1 : 0;
  const int in_day = total - day_carry * 24 * 60;
  hour = in_day / 60;
  minute = in_day % 60;
  day += day_carry;
  if (day < 1) {
    // The last day of the previous month: for January entry 0 supplies 31, and for March of a leap
    // year the 28 gets its extra day.
    day = kMonthLengths[month - 1] + (month == 3 && is_leap(year) ? 1 : 0);
    if (--month < 1) {
      month = 12;
      --year;
    }
  } else if (day > month_length(year, month)) {
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  // The carry can leave the four-digit range, as with 0000-01-01 00:00 at +0100, so this has to
  // precede the unsigned cast.
  if (year < 0 || year > 9999) return Vrisk_ERR_TEMPLATE_MISMATCH;

  const int values[asn1_TIME_FIELDS] = {year, month, day, hour, minute, second, millisecond};
  for (int k = 0; k < asn1_TIME_FIELDS; ++k) fields[k] = static_cast<uint16_t>(values[k]);
  return 0;
}

// Writes YYYYMMDDhhmmss in UTC, 14 digits and a terminator, dropping the milliseconds. On an error
// the buffer is left untouched.
int asn1_normalizeTime(const unsigned char* element, char buffer[15], int length) {
  uint16_t fields[asn1_TIME_FIELDS];
  const int result = asn1_parseTime(element, fields, length);
  if (result != 0) return result;
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  int at = 0;
  for (int k = 0; k < 6; ++k) {
    int value = fields[k];
    // Fills each field from its last digit backwards, which leaves leading zeros in place: 7 in
    // width 2 becomes "07".
    for (int d = widths[k] - 1; d >= 0; --d) {
      buffer[at + d] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += widths[k];
  }
  buffer[at] = '\0';
  return 0;
}
