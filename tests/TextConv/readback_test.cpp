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

#include <map>
#include <memory>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "iconv_ref.h"
#include "icu_ref.h"
#include "text_forms.h"

using namespace Vorn;

namespace {

// ---- the references -------------------------------------------------------------------------

// The reference's strict decode and encode, over the library's strings.
bool IConvRead(const char* enc, const stringEx& bytes, std::u32string& out) {
  return RefDecode(enc, std::string(bytes.data(), bytes.size()), out);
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

// Every name that iconv -l and uconv -l list (for each ICU converter, its
// canonical name and the first of its names that the factory serves
// through ICU), with the table's names.
std::vector<std::string> ListedNames() {
  std::vector<std::string> r;
  EncTableCursor cur;
  stringEx name;
  EncInfo info;
  while (TTextConv::EnumEncInfo(cur, name, info)) r.push_back(std::string(name.c_str(), name.size()));
  auto words = [](const char* cmd) {
    std::vector<std::vector<std::string>> lines;
    FILE* f = popen(cmd, "r");
    if (!f) return lines;
    char buf[8192];
    while (fgets(buf, sizeof(buf), f)) {
      std::vector<std::string> line;
      for (char* w = strtok(buf, " ,\n\t"); w; w = strtok(nullptr, " ,\n\t")) {
        std::string s(w);
        if (s.size() > 2 && s.compare(s.size() - 2, 2, "//") == 0) s.resize(s.size() - 2);
        if (!s.empty()) line.push_back(s);
      }
      if (!line.empty()) lines.push_back(line);
    }
    pclose(f);
    return lines;
  };
  for (auto& line : words("iconv -l 2>/dev/null"))
    for (auto& w : line) r.push_back(w);
  for (auto& line : words("uconv -l 2>/dev/null")) {
    r.push_back(line[0]);
    for (auto& w : line) {
      bool lastResort = false;
      CRefPtr<TTextConv> conv = TTextConv::Create(0, stringEx(w.c_str()), &lastResort);
      if (!lastResort && dynamic_cast<CTextLibIcu*>(conv.get())) {
        r.push_back(w);
        break;
      }
    }
  }
  return r;
}

// The strict reference of one encoding: glibc's iconv or ICU's converter.
struct Reference {
  Reference(bool icu, void* icuLib, const char* enc) : viaIcu(icu), ic(enc), cu(icuLib, enc) {}
  bool Usable() const { return viaIcu ? cu.Usable() : ic.Usable(); }
  bool Encode(const std::u32string& t, std::string& out) { return viaIcu ? cu.Encode(t, out) : ic.Encode(t, out); }
  bool Decode(const std::string& b, std::u32string& out) { return viaIcu ? cu.Decode(b, out) : ic.Decode(b, out); }
  bool viaIcu;
  IConvStrict ic;
  IcuStrict cu;
};

}  // namespace

// For every name the factory serves, through iconv and through ICU: the
// encoder's whole repertoire (every character of the BMP, and of the
// planes above in steps, that the reference writes alone and reads back
// alone) in one text, and random texts of it with tags, astral characters,
// lone surrogates and default-ignorables. The exact flag must say whether
// the output reads back; where it does not, each character that differs
// must have become one mark, and only a character without a form may (a
// canonical equivalent reads back as the text). A decode of characters
// each written alone, letters with combining marks among them, is exact
// only with those characters, none merged. Names that encode alike
// (aliases) are checked once. The sanitizer builds check every eighth
// encoding.
TEST(ReadBack, ExactMeansTheOutputReadsBackForEveryNameServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t kEvery = 8;
#else
  const size_t kEvery = 1;
#endif
  void* icuLib = dlopen("libicuuc.so.72", RTLD_LAZY);
  const IcuCanon canon;
  std::mt19937 rng(20261215);
  size_t decodes = 0;
  std::set<uint64_t> seen;
  std::set<std::string> names;
  size_t encodings = 0, texts = 0;
  std::vector<char32_t> cands;
  for (char32_t c = 0; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) cands.push_back(c);
  for (char32_t c = 0x10000; c <= 0x10FFFF; c += 251) cands.push_back(c);
  for (char32_t c : kPool) cands.push_back(c);
  for (const std::string& name : ListedNames()) {
    if (!names.insert(name).second) continue;
    // glibc's TSCII reorders and merges Tamil vowel signs as it reads: no
    // reader keeps them as stored; its decodes are exact only where the
    // text writes back as the bytes read, as the spelling tests check
    if (name == "TSCII") continue;
    bool lastResort = false;
    CRefPtr<TTextConv> conv = TTextConv::Create(0, stringEx(name.c_str()), &lastResort);
    if (lastResort || !conv) continue;
    CTextLibIcu* icu = dynamic_cast<CTextLibIcu*>(conv.get());
    CTextLibIConv* ic = dynamic_cast<CTextLibIConv*>(conv.get());
    if (!icu && !ic) continue;  // the locale converter
    const stringEx encName = icu ? icu->GetEncoding() : ic->GetEncoding();
    Reference ref(icu != nullptr, icuLib, encName.c_str());
    if (!ref.Usable()) continue;
    // the repertoire, and a print of it that tells aliases apart
    std::set<char32_t> own;
    std::vector<char32_t> rep;
    std::map<char32_t, std::u32string> says;
    uint64_t print = 1469598103934665603ull;
    std::string bytes;
    std::u32string back;
    for (char32_t c : cands) {
      if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) continue;  // no characters
      const std::u32string one(1, c);
      if (!ref.Encode(one, bytes) || !ref.Decode(bytes, back) || back != one) continue;
      // what the bytes say, read by a reader that merges nothing: through
      // iconv, bytes that each read alone as one character say those
      // (glibc's CP1258 writes U+1E79 as U+00FA and a tilde, which it reads
      // back merged, but which is another text)
      std::u32string said = one;
      if (!icu && bytes.size() > 1) {
        std::u32string each, b1;
        bool apart = true;
        for (char ch : bytes) {
          apart = apart && ref.Decode(std::string(1, ch), b1) && b1.size() == 1;
          if (apart) each += b1;
        }
        if (apart) said = each;
      }
      if (!canon.Same(said, one)) continue;
      if (own.insert(c).second) {
        rep.push_back(c);
        says[c] = said;
      }
      for (unsigned char b : bytes) print = (print ^ b) * 1099511628211ull;
      print = (print ^ c) * 1099511628211ull;
    }
    if (rep.empty() || !seen.insert(print ^ (icu ? 1 : 0)).second) continue;
    if (encodings++ % kEvery) continue;
    int faults = 0;
    auto check = [&](const std::u32string& text) {
      ++texts;
      stringEx out;
      size_t bad = size_t(-1);
      bool exact = false;
      try {
        exact = conv->WCtoMBExact(out, W(text), &bad);
      } catch (tconvExp& e) {
        // an encoding with no mark it can write refuses to mark
        std::u32string b;
        const bool needsMark = !ref.Encode(text, bytes) || !ref.Decode(bytes, b) || b != text;
        if (!needsMark || (e.m_nCode != kIConvErrNoMark && e.m_nCode != kIcuErrNoMark)) {
          ADD_FAILURE() << name << ": " << e.m_strMsg.c_str() << " text " << (text.size() < 40 ? Hex(text) : std::string("long"));
          ++faults;
        }
        return;
      }
      std::u32string got;
      const bool readable = ref.Decode(std::string(out.data(), out.size()), got);
      const std::string what = name + " (" + encName.c_str() + "): text " +
                               (text.size() > 40 ? std::string("of ") + std::to_string(text.size()) : Hex(text)) +
                               " read back " + (got.size() > 40 ? std::string("...") : Hex(got));
      if ((readable && canon.Same(got, text)) != exact) {
        ADD_FAILURE() << what << ": exact " << exact;
        ++faults;
        return;
      }
      if (exact) return;
      if (!readable) {
        ADD_FAILURE() << what << ": unreadable";
        ++faults;
        return;
      }
      // the reference writes the whole text, each character in its place
      int whole = -1;
      auto wholeReads = [&]() {
        std::u32string b;
        if (whole < 0) whole = ref.Encode(text, bytes) && ref.Decode(bytes, b) && b == text;
        return whole == 1;
      };
      size_t i = 0, k = 0, first = size_t(-1);
      while (i < text.size() && k < got.size()) {
        if (got[k] == text[i]) {
          ++i, ++k;
          continue;
        }
        // a canonical equivalent (a reader that merges a letter and its
        // mark, or an encoder that writes a letter as letter and mark)
        size_t a = 1, b = 1;
        for (; a <= 3; ++a) {
          for (b = 1; b <= 3; ++b)
            if (i + a <= text.size() && k + b <= got.size() && canon.Same(text.substr(i, a), got.substr(k, b)))
              break;
          if (b <= 3) break;
        }
        if (a <= 3) {
          i += a, k += b;
          continue;
        }
        // a character with a form alone may have none next to its
        // neighbours, or in the state the text before leaves (ISCII's
        // danda)
        auto pairReads = [&](size_t a) {
          if (a + 1 >= text.size()) return true;
          const std::u32string two = text.substr(a, 2);
          std::u32string b;
          return ref.Encode(two, bytes) && ref.Decode(bytes, b) && b == two;
        };
        if (!IsMark(got[k]) ||
            (own.count(text[i]) && pairReads(i) && (i == 0 || pairReads(i - 1)) && wholeReads())) {
          ADD_FAILURE() << what << ": U+" << std::hex << unsigned(text[i]) << " read back as U+" << unsigned(got[k]);
          ++faults;
          return;
        }
        if (first == size_t(-1)) first = i;
        ++i, ++k;
      }
      if (i != text.size() || k != got.size()) {
        ADD_FAILURE() << what << ": not one mark a character, from U+" << std::hex
                      << unsigned(i < text.size() ? text[i] : 0) << " at " << std::dec << i;
        ++faults;
      } else if (first != bad) {
        ADD_FAILURE() << what << ": first bad " << bad << ", want " << first;
        ++faults;
      }
    };
    // a decode is exact only with the characters the bytes say, each as
    // its own bytes say it: texts of characters that each read back alone,
    // written each alone, where the reference reads that spelling as the
    // text (it may merge a letter and its mark into one character)
    auto checkDecode = [&](const std::u32string& text) {
      std::string spelled, one;
      for (char32_t c : text) {
        if (!ref.Encode(std::u32string(1, c), one)) return;
        spelled += one;
      }
      std::u32string said, apart;
      if (!ref.Decode(spelled, said) || !canon.Same(said, text)) return;
      for (char32_t c : text) apart += says[c];
      ++decodes;
      wstringEx out;
      const stringEx bytes(spelled.data(), spelled.size());
      bool exact = false;
      try {
        exact = conv->MBtoWCExact(out, bytes);
      } catch (tconvExp&) {
        return;
      }
      std::u32string got;
      for (size_t i = 0; i < out.size(); ++i) got += char32_t(out[i]);
      if (exact && got != apart) {
        ADD_FAILURE() << name << " (" << encName.c_str() << "): bytes of " << Hex(text) << "read exactly as "
                      << Hex(got);
        ++faults;
      }
    };
    std::vector<char32_t> marks;  // combining marks of the repertoire
    for (char32_t c : rep)
      if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x0591 && c <= 0x05C7) || c == 0x093C || c == 0x09BC ||
          c == 0x0A3C || c == 0x3099 || c == 0x309A)
        marks.push_back(c);
    std::u32string all(rep.begin(), rep.end());
    std::shuffle(all.begin(), all.end(), rng);
    check(all);
    checkDecode(all);
    for (int t = 0; t < 24 && faults < 3; ++t) {
      std::u32string text;
      const size_t len = 1 + rng() % 16;
      for (size_t i = 0; i < len; ++i)
        text += rng() % 3 ? rep[rng() % rep.size()] : kPool[rng() % (sizeof(kPool) / sizeof(kPool[0]))];
      check(text);
      std::u32string own;
      for (size_t i = 0, len = 1 + rng() % 12; i < len; ++i) {
        own += rep[rng() % rep.size()];
        if (!marks.empty() && rng() % 2) own += marks[rng() % marks.size()];
      }
      checkDecode(own);
    }
  }
  if (icuLib) dlclose(icuLib);
  printf("%zu encodings, %zu texts, %zu decodes\n", encodings, texts, decodes);
  EXPECT_GT(encodings, 300u);
}

// The cases first seen from outside, each with what its output must read
// back as: a mark for each character without a form, in the initial shift
// state, nothing skipped or invented, and correct bytes where glibc's own
// do not read back.
TEST(ReadBack, CasesSeenFromOutside) {
  const IcuReader icu;
  const IcuCanon canon;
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
      // glibc's reader merges them; the letter and the accent are the text
      {"TCVN", U"a\u0300z", U"\u00E0z", "a\xB0z"},
      {"CP1258", U"\u0300a\u0301", U"\u0300\u00E1", "\xCC" "a\xEC"},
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
    EXPECT_EQ(canon.Same(c.text, c.back), exact) << c.enc;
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
