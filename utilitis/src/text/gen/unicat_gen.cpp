// Development-time generator of unicat_table.cpp, the Unicode general
// category table behind the wide character tests (not part of the build).
//
//   g++ -std=gnu++14 -I/usr/include/tcl8.6 unicat_gen.cpp
//       /usr/lib/x86_64-linux-gnu/libtcl8.6.a -licuuc -lz -lm -ldl -lpthread
//       -o /tmp/unicat_gen
//   /tmp/unicat_gen > ../unicat_table.cpp        (run in this directory)
//
// Tcl numbers the categories 0-29 but publishes no category function, so the
// categories come from ICU's data (renumbered the Tcl way) and every code
// point of U+0000-U+FFFF is checked against Tcl's public predicates. Where
// they disagree Tcl wins: the category is rebuilt from the predicates. Tcl's
// tables stop at U+FFFF (its predicates fold higher code points onto their
// low 16 bits), so code points above it keep ICU's category.
// The generator prints its findings on stderr and exits non-zero when a
// predicate still disagrees after the repair.
#include <tcl.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Tcl's numbering (see WCharCategory in text_search.h).
enum {
  kCn = 0, kLu, kLl, kLt, kLm, kLo, kMn, kMe, kMc, kNd, kNl, kNo, kZs, kZl,
  kZp, kCc, kCf, kCo, kCs, kPc, kPd, kPs, kPe, kPi, kPf, kPo, kSm, kSc, kSk,
  kSo
};

int TclNumber(int8_t icu) {
  switch (icu) {
    case U_UNASSIGNED: return kCn;
    case U_UPPERCASE_LETTER: return kLu;
    case U_LOWERCASE_LETTER: return kLl;
    case U_TITLECASE_LETTER: return kLt;
    case U_MODIFIER_LETTER: return kLm;
    case U_OTHER_LETTER: return kLo;
    case U_NON_SPACING_MARK: return kMn;
    case U_ENCLOSING_MARK: return kMe;
    case U_COMBINING_SPACING_MARK: return kMc;
    case U_DECIMAL_DIGIT_NUMBER: return kNd;
    case U_LETTER_NUMBER: return kNl;
    case U_OTHER_NUMBER: return kNo;
    case U_SPACE_SEPARATOR: return kZs;
    case U_LINE_SEPARATOR: return kZl;
    case U_PARAGRAPH_SEPARATOR: return kZp;
    case U_CONTROL_CHAR: return kCc;
    case U_FORMAT_CHAR: return kCf;
    case U_PRIVATE_USE_CHAR: return kCo;
    case U_SURROGATE: return kCs;
    case U_CONNECTOR_PUNCTUATION: return kPc;
    case U_DASH_PUNCTUATION: return kPd;
    case U_START_PUNCTUATION: return kPs;
    case U_END_PUNCTUATION: return kPe;
    case U_INITIAL_PUNCTUATION: return kPi;
    case U_FINAL_PUNCTUATION: return kPf;
    case U_OTHER_PUNCTUATION: return kPo;
    case U_MATH_SYMBOL: return kSm;
    case U_CURRENCY_SYMBOL: return kSc;
    case U_MODIFIER_SYMBOL: return kSk;
    case U_OTHER_SYMBOL: return kSo;
  }
  std::fprintf(stderr, "unknown ICU category %d\n", icu);
  std::exit(2);
}

bool In(int cat, int lo, int hi) { return cat >= lo && cat <= hi; }

// What Tcl's predicates say of a code point whose category is cat.
// Tcl's white space also holds some controls and format characters that
// are not separators; those are not a category matter and are not compared.
struct Preds {
  bool upper, lower, digit, alpha, punct, control, print, graph, sep;
};

Preds Expected(int cat) {
  Preds p;
  p.upper = cat == kLu;
  p.lower = cat == kLl;
  p.digit = cat == kNd;
  p.alpha = In(cat, kLu, kLo);
  p.punct = In(cat, kPc, kPo);
  p.control = In(cat, kCc, kCo);
  p.print = In(cat, kLu, kZp) || In(cat, kPc, kSo);
  p.graph = In(cat, kLu, kNo) || In(cat, kPc, kSo);
  p.sep = In(cat, kZs, kZp);
  return p;
}

Preds Actual(int c) {
  Preds p;
  p.upper = Tcl_UniCharIsUpper(c) != 0;
  p.lower = Tcl_UniCharIsLower(c) != 0;
  p.digit = Tcl_UniCharIsDigit(c) != 0;
  p.alpha = Tcl_UniCharIsAlpha(c) != 0;
  p.punct = Tcl_UniCharIsPunct(c) != 0;
  p.control = Tcl_UniCharIsControl(c) != 0;
  p.print = Tcl_UniCharIsPrint(c) != 0;
  p.graph = Tcl_UniCharIsGraph(c) != 0;
  // A separator is white space that prints.
  p.sep = Tcl_UniCharIsSpace(c) != 0 && p.print;
  return p;
}

bool Same(const Preds& a, const Preds& b) {
  return a.upper == b.upper && a.lower == b.lower && a.digit == b.digit &&
         a.alpha == b.alpha && a.punct == b.punct && a.control == b.control &&
         a.print == b.print && a.graph == b.graph && a.sep == b.sep;
}

// The category Tcl's predicates imply, keeping ICU's where it fits.
int Repair(int icuCat, const Preds& t) {
  if (Same(Expected(icuCat), t)) return icuCat;
  if (t.upper) return kLu;
  if (t.lower) return kLl;
  if (t.digit) return kNd;
  if (t.alpha) return kLo;
  if (t.punct) return kPo;
  if (t.sep) return kZs;
  if (t.graph) return kSo;
  if (t.control) return kCc;
  return kCn;
}

}  // namespace

int main() {
  static unsigned char bmp[0x10000];
  int repaired = 0, left = 0;
  for (int c = 0; c < 0x10000; ++c) {
    int icuCat = TclNumber(static_cast<int8_t>(u_charType(c)));
    Preds t = Actual(c);
    int cat = Repair(icuCat, t);
    if (cat != icuCat) {
      ++repaired;
      std::fprintf(stderr, "U+%04X: ICU %d, Tcl's predicates %d\n", c, icuCat, cat);
    }
    if (!Same(Expected(cat), t)) {
      ++left;
      std::fprintf(stderr, "U+%04X: category %d still disagrees with Tcl\n", c, cat);
    }
    bmp[c] = static_cast<unsigned char>(cat);
  }

  struct Range { unsigned first; int cat; };
  std::vector<Range> supp;
  for (int c = 0x10000; c <= 0x10FFFF; ++c) {
    int cat = TclNumber(static_cast<int8_t>(u_charType(c)));
    if (supp.empty() || supp.back().cat != cat) supp.push_back(Range{unsigned(c), cat});
  }

  std::printf(
      "// Generated by gen/unicat_gen.cpp from ICU %s (Unicode %s), checked against\n"
      "// Tcl %s's character predicates; do not edit.\n"
      "#include <cstddef>\n#include <cstdint>\n\n"
      "namespace Vorn {\nnamespace IMPL {\n\n"
      "// General category of every code point of U+0000-U+FFFF, Tcl numbering.\n"
      "extern const uint8_t g_uniCatBmp[0x10000];\n"
      "const uint8_t g_uniCatBmp[0x10000] = {\n",
      U_ICU_VERSION, U_UNICODE_VERSION, TCL_PATCH_LEVEL);
  for (int c = 0; c < 0x10000; c += 32) {
    std::printf("  ");
    for (int i = 0; i < 32; ++i) std::printf("%d,", bmp[c + i]);
    std::printf("\n");
  }
  std::printf("};\n\n"
              "// U+10000-U+10FFFF as runs: each entry's category holds up to the next.\n"
              "struct UniCatRun { uint32_t first; uint8_t cat; };\n"
              "extern const UniCatRun g_uniCatSupp[];\n"
              "extern const size_t g_uniCatSuppCount;\n"
              "const UniCatRun g_uniCatSupp[] = {\n");
  for (size_t i = 0; i < supp.size(); ++i)
    std::printf("  {0x%X, %d},\n", supp[i].first, supp[i].cat);
  std::printf("};\nconst size_t g_uniCatSuppCount = %zu;\n\n"
              "}  // namespace IMPL\n}  // namespace Vorn\n", supp.size());
  std::fprintf(stderr, "%d code points repaired, %d disagreements left, %zu runs above U+FFFF\n",
               repaired, left, supp.size());
  return left == 0 ? 0 : 1;
}
