// The fixed-window schedule of the constant-time exponentiation, shared by
// its digit and its 52-bit-limb forms: the exponent's ne digits are scanned
// in windows of w bits from the top, whatever their values, each window
// costing w squarings and one multiplication by a table entry. Which
// operations run, and in what order, depends on ne and w only.
#ifndef KELMO_CIPHER_BN_WINDOW_SCAN_H
#define KELMO_CIPHER_BN_WINDOW_SCAN_H

#include "cipher/vrisk.h"

namespace vrisk {

// The w bits of e starting at bit position (low bit first); positions past
// the top digit read as zero. Branches depend on the position only.
inline bn_digit window_at(const bn_digit* e, int ne, long position, int width) {
  const long digit = position / 32;
  const int offset = static_cast<int>(position % 32);
  bn_digit bits = e[digit] >> offset;
  if (offset + width > 32 && digit + 1 < ne) bits |= e[digit + 1] << (32 - offset);
  return bits & ((bn_digit{1} << width) - 1);
}

// The schedule by bit position, for callers that scan more than one
// exponent in step: start(position, first) for the top window of first
// bits (those left over by whole windows), then for every further window
// square() w times and multiply_at(position) once.
template <typename Start, typename Square, typename MultiplyAt>
void scan_window_positions(int ne, int width, Start&& start, Square&& square,
                           MultiplyAt&& multiply_at) {
  const long bits = 32L * ne;
  const int first = bits % width == 0 ? width : static_cast<int>(bits % width);
  long position = bits - first;
  start(position, first);
  while (position > 0) {
    position -= width;
    for (int s = 0; s < width; ++s) square();
    multiply_at(position);
  }
}

// start(window) sets the running value to the entry of the top window;
// then for every further window, square() runs w times and
// multiply_by(window) once.
template <typename Start, typename Square, typename MultiplyBy>
void scan_fixed_windows(const bn_digit* e, int ne, int width, Start&& start, Square&& square,
                        MultiplyBy&& multiply_by) {
  scan_window_positions(
      ne, width, [&](long position, int first) { start(window_at(e, ne, position, first)); },
      square, [&](long position) { multiply_by(window_at(e, ne, position, width)); });
}

}  // namespace vrisk

#endif
