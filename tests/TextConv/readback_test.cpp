// "Exact" means that the output reads back: for every name the factory
// serves, random texts (tags, astral characters, lone surrogates,
// default-ignorables among letters of many scripts) are encoded with
// WCtoMBExact and read back by an independent strict decoder (the C
// library's iconv, or ICU with its stop callback). The flag must say
// whether the text came back; where it did not, every character without a
// form must have become exactly one mark, and the first bad index must
// point at the first of them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "iconv_ref.h"
#include "icu_ref.h"

using namespace Vorn;

namespace {

std::string Hex(const std::u32string& u) {
  std::string r;
  char b[16];
  for (char32_t c : u) {
    snprintf(b, sizeof(b), "%X ", unsigned(c));
    r += b;
  }
  return r;
}

wstringEx W(const std::u32string& u) {
  wstringEx r;
  for (char32_t c : u) r += wchar_t(c);
  return r;
}

// ---- the references -------------------------------------------------------------------------

// The reference's strict decode and encode, over the library's strings.
bool IConvRead(const char* enc, const stringEx& bytes, std::u32string& out) {
  return RefDecode(enc, std::string(bytes.data(), bytes.size()), out);
}

bool IConvWrite(const char* enc, const std::u32string& in, stringEx& out) {
  std::string raw;
  const bool ok = RefEncode(enc, in, raw);
  out = stringEx(raw.data(), raw.size());
  return ok;
}

// The one character that the reference reads a letter a and an accent b
// back as, each of which reads back alone; 0 when there is none.
char32_t Composed(const char* enc, char32_t a, char32_t b) {
  std::u32string back;
  stringEx bytes;
  for (char32_t c : {a, b})
    if (!IConvWrite(enc, std::u32string(1, c), bytes) || !IConvRead(enc, bytes, back) ||
        back != std::u32string(1, c))
      return 0;
  const char32_t both[] = {a, b};
  if (!IConvWrite(enc, std::u32string(both, 2), bytes) || !IConvRead(enc, bytes, back) || back.size() != 1)
    return 0;
  return back[0];
}

// ---- the texts ------------------------------------------------------------------------------

const char32_t kPool[] = {
    // letters of many scripts, signs, and characters the names lack
    U'a', U'b', U'z', U'?', U' ', U'\n', U'~', U'+', U'-', U'\\', 0xA4, 0xFF, 0xE3, 0xCE, 0xDA,
    0xE9, 0xDF, 0x20AC, 0x0434, 0x0416, 0x0491, 0x03B1, 0x05D0, 0x0627, 0x0E01, 0x1EA0, 0x0300,
    0x4E2D, 0x6587, 0x65E5, 0x672C, 0x8A9E, 0x8670, 0x4E42, 0x7E8A, 0xAC00, 0xB098, 0x3042,
    0x30A2, 0xFF71, 0x3000, 0x00B7, 0x2116, 0xFFFD,
    // astral characters
    0x1F600, 0x20000, 0x2A6D6, 0x10400,
    // tags
    0xE0001, 0xE0020, 0xE0041, 0xE007F,
    // lone surrogates
    0xD800, 0xDBFF, 0xDC00, 0xDFFF,
    // default-ignorables
    0x200B, 0x00AD, 0xFEFF, 0x2060, 0x180E, 0xFE0F, 0x034F, 0x200D};

// Marks that a converter may write for a character without a form, as
// read back: "?", the SUB control, U+FFFD and ICU's full-width question mark.
bool IsMark(char32_t c) { return c == U'?' || c == 0x1A || c == 0xFFFD || c == 0xFF1F; }

struct Named {
  const char* name;
  bool icuOnly;  // served by ICU only: read back by ICU
};

// Names beyond the table that the factory serves through iconv, and that
// have shown faults.
const char* const kExtraNames[] = {"UTF-32", "UTF-32LE", "UTF-32BE", "UCS-4", "IBM930", "IBM939",
                                   "IBM933", "IBM935", "IBM937", "CP1255", "ISO-2022-JP-3",
                                   "ISO-2022-CN-EXT", "IBM037", "CP1258", "EUC-JISX0213"};

std::vector<std::string> FactoryNames() {
  std::vector<std::string> r;
  EncTableCursor cur;
  stringEx name;
  EncInfo info;
  while (TTextConv::EnumEncInfo(cur, name, info)) r.push_back(std::string(name.c_str(), name.size()));
  for (const char* n : kExtraNames) r.push_back(n);
  return r;
}

}  // namespace

TEST(ReadBack, ExactMeansTheOutputReadsBackForEveryName) {
  const IcuReader icu;
  std::mt19937 rng(20261215);
  const int kTexts = 40;
  int compared = 0;
  for (const std::string& name : FactoryNames()) {
    bool lastResort = false;
    CRefPtr<TTextConv> conv = TTextConv::Create(0, stringEx(name.c_str()), &lastResort);
    if (lastResort || !conv) continue;
    const bool viaIcu = dynamic_cast<CTextLibIcu*>(conv.get()) != nullptr;
    if (!viaIcu && !dynamic_cast<CTextLibIConv*>(conv.get())) continue;  // the locale converter
    if (viaIcu && !icu.Usable()) continue;
    const stringEx encName = viaIcu ? static_cast<CTextLibIcu*>(conv.get())->GetEncoding()
                                    : static_cast<CTextLibIConv*>(conv.get())->GetEncoding();
    auto read = [&](const stringEx& bytes, std::u32string& out) {
      return viaIcu ? icu.Read(encName.c_str(), bytes, out) : IConvRead(encName.c_str(), bytes, out);
    };
    // characters the encoding writes alone, so that many texts are whole
    std::vector<char32_t> own;
    for (char32_t c : kPool) {
      std::u32string one(1, c), back;
      stringEx b;
      if (conv->WCtoMBExact(b, W(one), nullptr) && read(b, back) && back == one) own.push_back(c);
    }
    for (int t = 0; t < kTexts; ++t) {
      std::u32string text;
      const size_t len = 1 + rng() % 12;
      // every other text uses only characters the encoding has
      const bool whole = t % 2 == 0 && !own.empty();
      for (size_t i = 0; i < len; ++i)
        text += whole ? own[rng() % own.size()] : kPool[rng() % (sizeof(kPool) / sizeof(kPool[0]))];
      stringEx out;
      size_t bad = size_t(-1);
      const bool exact = conv->WCtoMBExact(out, W(text), &bad);
      std::u32string back;
      const bool readable = read(out, back);
      ++compared;
      EXPECT_EQ(readable && back == text, exact)
          << name << " (" << encName.c_str() << ") text " << Hex(text) << "read back " << Hex(back);
      if (exact) continue;
      // one mark for each character without a form, the rest kept; a
      // letter and an accent that the encoding reads back as one character
      // (TCVN, CP1258) are kept as written
      EXPECT_TRUE(readable) << name << " text " << Hex(text) << "read back " << Hex(back);
      size_t i = 0, k = 0, first = size_t(-1);
      while (i < text.size() && k < back.size()) {
        if (back[k] == text[i]) {
          ++i, ++k;
          continue;
        }
        if (!viaIcu && i + 1 < text.size() && back[k] == Composed(encName.c_str(), text[i], text[i + 1])) {
          if (first == size_t(-1)) first = i + 1;
          i += 2, ++k;
          continue;
        }
        EXPECT_TRUE(IsMark(back[k])) << name << " text " << Hex(text) << "read back " << Hex(back);
        if (first == size_t(-1)) first = i;
        ++i, ++k;
      }
      EXPECT_TRUE(i == text.size() && k == back.size())
          << name << " has not one mark a character: text " << Hex(text) << "read back " << Hex(back);
      if (first != size_t(-1)) {
        EXPECT_EQ(first, bad) << name << " text " << Hex(text);
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

// The cases first seen from outside, each with what its output must read
// back as: a mark for each character without a form, in the initial shift
// state, nothing skipped or invented, and correct bytes where glibc's own
// do not read back.
TEST(ReadBack, CasesSeenFromOutside) {
  const IcuReader icu;
  struct Case {
    const char* enc;
    std::u32string text;
    std::u32string back;
    const char* bytes;  // the whole output where it is fixed, else null
  } cases[] = {
      {"CP1251", U"a\U000E0001b", U"a?b", "a?b"},                      // a tag vanished
      {"ISO-8859-5", U"\U000E007F", U"?", "?"},
      {"SHIFT_JIS", U"a\U000E0020\u65E5", U"a?\u65E5", nullptr},
      {"ISO-2022-CN", U"\u8670\u03C6", U"\u8670\u03C6", nullptr},   // SO lost after SS2
      {"ISO-2022-CN-EXT", U"\u8670\u03C6x\u8670\u4E2D", U"\u8670\u03C6x\u8670\u4E2D", nullptr},
      {"UTF-32", U"a\xD800" U"b", U"a?b", nullptr},                        // one byte-order mark
      {"UTF-16", U"a\xDC00" U"b\xD800", U"a?b?", nullptr},
      {"HZ", U"\u4E2D\u200Bab", U"\u4E2D\x1A" U"ab", "~{VP~}\x1A" "ab"},  // mark after ~}
      {"IBM930", U"a\u00A4b", U"a?b", nullptr},                         // SUB is no mark
      {"IBM939", U"\u00FF\u65E5", U"?\u65E5", nullptr},
      {"TCVN", U"a\u0300z", U"\u00E0z", "a\xB0z"},  // read back as one character, kept
      {"CP1258", U"\u0300a\u0301", U"\u0300\u00E1", nullptr},
  };
  for (const Case& c : cases) {
    bool lastResort = false;
    CRefPtr<TTextConv> conv = TTextConv::Create(0, stringEx(c.enc), &lastResort);
    if (lastResort) continue;
    const bool viaIcu = dynamic_cast<CTextLibIcu*>(conv.get()) != nullptr;
    if (viaIcu && !icu.Usable()) continue;
    stringEx out;
    size_t bad = size_t(-1);
    const bool exact = conv->WCtoMBExact(out, W(c.text), &bad);
    EXPECT_EQ(c.text == c.back, exact) << c.enc;
    std::u32string back;
    EXPECT_TRUE(viaIcu ? icu.Read(c.enc, out, back) : IConvRead(c.enc, out, back)) << c.enc;
    EXPECT_EQ(Hex(c.back), Hex(back)) << c.enc;
    if (c.bytes) {
      EXPECT_EQ(std::string(c.bytes), std::string(out.data(), out.size())) << c.enc;
    }
    if (c.enc == std::string("UTF-32")) {
      EXPECT_EQ(16u, out.size()) << c.enc << ": a byte-order mark and three characters";
    }
  }
}

// A decoder that hands out a surrogate (glibc's UTF-7 does, for "+3AA-")
// has not decoded text: strict, as UTF-8 is.
TEST(ReadBack, DecodedSurrogatesAreNeverExact) {
  struct Case {
    const char* enc;
    stringEx bytes;
  } cases[] = {{"UTF-7", stringEx("a+3AA-b")}, {"UTF-7", stringEx("+2AA-")},
               {"UCS-4LE", stringEx("\x00\xD8\x00\x00", 4)}, {"UCS-4LE", stringEx("\x00\x00\x11\x00", 4)}};
  for (const Case& c : cases) {
    std::unique_ptr<CTextLibIConv> conv;
    try {
      conv.reset(new CTextLibIConv(stringEx(c.enc)));
    } catch (tconvExp&) {
      continue;
    }
    wstringEx out;
    EXPECT_FALSE(conv->MBtoWCExact(out, c.bytes)) << c.enc;
  }
}
