// Number text: ToInt64, ToUInt64 (radix from the first byte, -1 is
// automatic) and ToDouble over the rest, narrow and wide. A plain decimal
// number must read as the C library reads it.
#include "fuzz_common.h"

#include <math.h>

using namespace Vorn;

namespace {

// [sign] digits [. digits] [e [sign] digits] with at least one digit
bool PlainDecimal(const char* p, size_t n) {
  size_t i = 0, digits = 0;
  if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
  while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
  if (i < n && p[i] == '.') {
    ++i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
  }
  if (!digits) return false;
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    size_t e = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++e;
    if (!e) return false;
  }
  return i == n;
}

void CheckDouble(const stringEx& text) {
  size_t end = 0;
  double v = text.ToDouble(0, stringEx::npos, &end);
  if (end > text.length()) fuzz::Fail("ToDouble ends past the text");
  if (end == 0 || !PlainDecimal(text.c_str(), end)) return;
  stringEx part(text, 0, end);
  double want = strtod(part.c_str(), nullptr);
  if (isinf(want) || isinf(v)) {
    if (v != want) fuzz::Fail("ToDouble disagrees with strtod on overflow");
    return;
  }
  double scale = fmax(fabs(want), fabs(v));
  if (scale > 1e-300 && fabs(v - want) > 1e-9 * scale) fuzz::Fail("ToDouble disagrees with strtod");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // room for the 5000-digit mantissas that overflowed the accumulator
  if (size > 8192) return -1;
  fuzz::Input in(data, size);
  uint8_t r = in.Byte();
  int radix = r % 37 < 2 ? -1 : int(r % 37);
  stringEx text = in.Rest();
  wstringEx wide = fuzz::Widen(text);
  size_t end = 0;
  text.ToInt64(0, stringEx::npos, radix, &end);
  if (end > text.length()) fuzz::Fail("ToInt64 ends past the text");
  text.ToUInt64(0, stringEx::npos, radix, &end);
  if (end > text.length()) fuzz::Fail("ToUInt64 ends past the text");
  // a window inside the text
  size_t pos = text.length() ? r % (text.length() + 1) : 0;
  text.ToInt64(pos, 8, radix, &end);
  text.ToDouble(pos, 12, &end);
  wide.ToInt64(0, wstringEx::npos, radix, &end);
  wide.ToUInt64(0, wstringEx::npos, radix, &end);
  wide.ToDouble(0, wstringEx::npos, &end);
  CheckDouble(text);
  return 0;
}
