// Development-time generator of the case pairs above U+FFFF that the
// regular-expression wrapper folds (g_regExCaseRuns in text_regex_tables.cpp;
// not part of the build). Tcl's case tables stop at U+FFFF.
//
//   g++ regex_case_gen.cpp -licuuc -o /tmp/regex_case_gen && /tmp/regex_case_gen
//
// Prints runs of upper-case letters whose lower-case form lies a constant
// distance away, each pair mapping both ways.
#include <unicode/uchar.h>

#include <cstdio>

int main() {
  long lo = -1, hi = -1, delta = 0;
  for (UChar32 c = 0x10000; c <= 0x110000; ++c) {
    UChar32 l = c <= 0x10FFFF ? u_tolower(c) : c;
    bool pair = c <= 0x10FFFF && l != c && u_toupper(l) == c;
    if (pair && lo >= 0 && l - c == delta && c == hi + 1) {
      hi = c;
      continue;
    }
    if (lo >= 0) std::printf("    {0x%lX, 0x%lX, %ld},\n", lo, hi, delta);
    lo = -1;
    if (pair) {
      lo = hi = c;
      delta = l - c;
    }
  }
  return 0;
}
