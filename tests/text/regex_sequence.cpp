// The sequence matcher and the UTF-8 road against the engine: random
// patterns, most of them plain sequences of atoms and some just outside
// that form, over random texts that mix the atoms' kinds. Every member
// must report the same with the sequence matcher on and off, and UTF-8
// text must be replaced to the very bytes of the wide road.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "strings/strings.h"
#include "TextConv/TextConv.h"
#include "text/text_regex_engine.h"
#include "text/text_utf.h"
#include "regex_test_support.h"

using namespace Vorn;
using IMPL::CRegExProgram;

namespace {

const uint8_t E = kRegExtended;
const uint8_t A = kRegExtended | 2;  // the engine's advanced syntax

// Atoms whose kinds overlap in places ("a" is also a letter, a word unit
// and in [a-c]), so that texts meet units of one kind and of several.
const wchar_t* const kAtoms[] = {
    L"a", L"b", L"@", L"x", L"\\.", L".", L"[a-c]", L"[^a ]", L"[[:alpha:]]", L"[[:digit:]]",
    L"\\w", L"\\d", L"\\s", L"\\W", L"k", L"\u00e9", L"[\u0430-\u044f]", L"\U0001F600",
    L"[^\n]", L"[\u00e9\U0001F600-\U0001F680]", L"\\D", L" "};
// Tails that take a pattern out of the sequence form, or probe its edges.
const wchar_t* const kOddQuant[] = {L"*", L"?", L"+?", L"{2}", L"{1,3}", L"++"};

std::wstring RandomPattern(std::mt19937& rng, bool adv) {
  std::wstring p;
  const size_t elems = 1 + rng() % 5;
  int open = 0;
  for (size_t i = 0; i < elems; ++i) {
    if (rng() % 4 == 0) {
      p += adv && rng() % 3 == 0 ? L"(?:" : L"(";
      ++open;
    }
    p += kAtoms[rng() % (sizeof(kAtoms) / sizeof(kAtoms[0]))];
    unsigned q = rng() % 12;
    if (q < 6) {
      p += L"+";
    } else if (q == 6) {
      p += kOddQuant[rng() % (sizeof(kOddQuant) / sizeof(kOddQuant[0]))];
    }
    while (open > 0 && rng() % 3 == 0) {
      p += L")";
      --open;
      if (rng() % 8 == 0) p += L"+";
    }
  }
  while (open-- > 0) p += L")";
  switch (rng() % 16) {
    case 0: p = L"^" + p; break;
    case 1: p += L"$"; break;
    case 2: p += L"|x"; break;
    default: break;
  }
  return p;
}

const wchar_t kChars[] = {L'a', L'b', L'c', L'k', L'K', L'x', L'@', L'@', L' ', L'\n',
                          L'1', L'_', L'.', 0xE9, 0xC9, 0x434, 0x414, 0x212A,
                          0x1F600, 0x1F680, 0x10428, 0x10400, 0x663};

// ascii: the first 13 characters only (long runs of single bytes in UTF-8)
wstringEx RandomText(std::mt19937& rng, bool ascii = false) {
  wstringEx t;
  size_t n = rng() % 8 == 0 ? rng() % 300 : rng() % 40;
  const size_t kinds = ascii ? 13 : sizeof(kChars) / sizeof(kChars[0]);
  for (size_t i = 0; i < n; ++i) t += kChars[rng() % kinds];
  return t;
}

// Everything the members report for one subject, as one string.
std::string Outcome(const wstringEx& text, const RegExHandle& h, std::mt19937& rng) {
  std::string r;
  auto put = [&r](size_t v) { r += std::to_string(v) + ","; };
  wstringEx out;
  const uint8_t ef = static_cast<uint8_t>(rng() % 4);
  const bool notEol = rng() % 2 != 0;
  put(text.RegExReplaceAllTo(out, h, L"<\\0|\\1|\\2>", ef, notEol, false));
  for (size_t i = 0; i < out.size(); ++i) put(static_cast<size_t>(out[i]));
  wstringEx plain;
  put(text.RegExReplaceAllTo(plain, h, L"#", 0, false, false));
  r += plain.size() == text.size() ? "" : "~";
  for (size_t k = 0; k < 4; ++k) {
    size_t start = text.empty() ? 0 : rng() % text.size();
    RegExGroups g;
    bool found = text.RegExExec(g, h, rng() % 3, start, ef, notEol, rng() % 2 != 0);
    r += found ? ";m" : ";-";
    for (const auto& s : g) {
      put(s.first);
      put(s.second);
    }
  }
  long so = -7, eo = -7;
  r += text.RegExExecRaw(h, so, eo, ef, notEol) ? ";r" + std::to_string(so) + "," + std::to_string(eo)
                                                 : ";r-";
  return r;
}

std::string Utf8Of(const wstringEx& w) {
  stringEx u;
  EXPECT_TRUE(EncodeUtf8(u, w));
  return std::string(u.data(), u.size());
}

std::string Rebuilt(const stringEx& script, const std::string& text) {
  CUtf8EditReader r(script, text.data(), text.size());
  std::string out;
  const char* p;
  size_t len;
  while (r.Next(p, len)) {
    EXPECT_NE(0u, len);
    out.append(p, len);
  }
  return out;
}

}  // namespace

TEST(RegexSequence, SameAsTheEngine) {
  std::mt19937 rng(17);
  size_t sequenced = 0, compiled = 0;
  for (int pi = 0; pi < 600; ++pi) {
    const bool adv = rng() % 2 != 0;
    const std::wstring pat = RandomPattern(rng, adv);
    const bool icase = rng() % 3 == 0, newline = rng() % 2 != 0;
    RegExHandle h = wstringEx::RegExCompile(wstringEx(pat.c_str(), pat.size()), icase, newline,
                                            adv ? A : E, true);
    if (!h) continue;
    ++compiled;
    if (h->m_pProg->Sequenced()) ++sequenced;
    for (int t = 0; t < 40; ++t) {
      wstringEx text = RandomText(rng);
      const uint32_t sub = static_cast<uint32_t>(rng());
      const int use = t % 2 ? CRegExProgram::kWindowsAlways : CRegExProgram::kWindowsNever;
      CRegExProgram::SetWindowUse(use);
      std::mt19937 r1(sub), r2(sub);
      CRegExProgram::SetSequenceUse(false);
      std::string engine = Outcome(text, h, r1);
      CRegExProgram::SetSequenceUse(true);
      std::string sequence = Outcome(text, h, r2);
      ASSERT_EQ(engine, sequence) << "pattern #" << pi << " icase " << icase << " newline "
                                  << newline << ", text of " << text.size() << " units";
    }
  }
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
  // the test is about the sequence form: most patterns must have it
  EXPECT_GT(sequenced, compiled / 3);
}

// Patterns the windows and the whole-text road take, and ones neither
// chunks nor windows can (empty matches, lookahead, line breaks inside).
const wchar_t* const kUtf8Patterns[] = {
    L"(\\w+)@(\\w+)", L"\\d+", L"[^ ]+@[^ ]*", L"^(\\w+)", L"\\w+$", L"x*", L"^", L"$",
    L"a|@", L"\\s+", L"(.)@\\1", L"a(?=b)", L"\\y\\w", L".*", L"[[:alpha:]]+",
    L"\U0001F600+|\u00e9", L"(a)?b", L"@"};
const wchar_t* const kTemplates[] = {L"<\\0|\\1|\\2>", L"#", L"\\2 at \\1", L"\\n\\\\\u0434",
                                     L"\\9x\\", L""};

TEST(RegexSequence, Utf8SameAsWide) {
  std::mt19937 rng(23);
  const size_t ntable = sizeof(kUtf8Patterns) / sizeof(kUtf8Patterns[0]);
  for (int pi = 0; pi < 400; ++pi) {
    const bool adv = rng() % 2 != 0;
    const std::wstring pat =
        pi < static_cast<int>(ntable * 4) ? kUtf8Patterns[pi % ntable] : RandomPattern(rng, adv);
    const bool icase = rng() % 3 == 0, newline = (pi / ntable) % 2 != 0;
    RegExHandle h = wstringEx::RegExCompile(wstringEx(pat.c_str(), pat.size()), icase, newline,
                                            adv ? A : E, true);
    if (!h) continue;
    for (int t = 0; t < 30; ++t) {
      wstringEx text = RandomText(rng, t % 3 == 0);
      const wchar_t* tp = kTemplates[rng() % (sizeof(kTemplates) / sizeof(kTemplates[0]))];
      const bool translate = rng() % 2 != 0;
      CRegExProgram::SetChunkUnits(rng() % 3 ? 1 + rng() % 8 : 0);
      CRegExProgram::SetWindowUse(rng() % 2 ? CRegExProgram::kWindowsAlways
                                            : CRegExProgram::kWindowsLarge);
      wstringEx wide;
      size_t want = text.RegExReplaceAllTo(wide, h, tp, 0, false, translate);
      const std::string u8 = Utf8Of(text);
      stringEx got("pre");
      size_t n = RegExReplaceAllUtf8(got, h, u8.data(), u8.size(), tp, translate);
      ASSERT_EQ(want, n) << "pattern #" << pi << ", text of " << text.size() << " units";
      ASSERT_EQ("pre" + Utf8Of(wide), std::string(got.data(), got.size()))
          << "pattern #" << pi << ", text of " << text.size() << " units";
      // the edit script's pieces make the same bytes
      stringEx script("old");
      uint64_t size = 0;
      ASSERT_EQ(want, RegExEditsUtf8(script, size, h, u8.data(), u8.size(), tp, translate));
      ASSERT_EQ(Utf8Of(wide), Rebuilt(script, u8)) << "pattern #" << pi;
      ASSERT_EQ(Utf8Of(wide).size(), size);
    }
  }
  CRegExProgram::SetChunkUnits(0);
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
}

// An engine failure midway: the count says so and the text is kept whole
// after what out held; a null handle copies the text, and refuses a text
// that is not UTF-8 as a handle does.
TEST(RegexSequence, Utf8FailureAndNullHandle) {
  RegExHandle h = wstringEx::RegExCompile(L"(\\w)(?=@)", false, true, A, true);
  ASSERT_TRUE(h);
  const std::string u8 = Utf8Of(L"a@b \u0434@e f@g");
  CRegExProgram::FailExecAfter(1);
  stringEx out("x");
  EXPECT_EQ(kRegExFailed, RegExReplaceAllUtf8(out, h, u8.data(), u8.size(), L"#", true));
  CRegExProgram::FailExecAfter(-1);
  EXPECT_EQ("x" + u8, std::string(out.data(), out.size()));
  stringEx script("z");
  uint64_t size = 0;
  CRegExProgram::FailExecAfter(1);
  EXPECT_EQ(kRegExFailed, RegExEditsUtf8(script, size, h, u8.data(), u8.size(), L"#", true));
  CRegExProgram::FailExecAfter(-1);
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(u8.size(), size);
  stringEx copy("y");
  EXPECT_EQ(0u, RegExReplaceAllUtf8(copy, RegExHandle(), u8.data(), u8.size(), L"#", true));
  EXPECT_EQ("y" + u8, std::string(copy.data(), copy.size()));
  script = "z";
  EXPECT_EQ(0u, RegExEditsUtf8(script, size, RegExHandle(), u8.data(), u8.size(), L"#", true));
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(u8.size(), size);
  // an overlong form, a surrogate, a byte no UTF-8 has
  for (const std::string& bad :
       {u8 + "\xC0\x80", std::string("\xED\xA0\x80x"), std::string("\xFF")}) {
    SCOPED_TRACE(bad);
    const RegExHandle none;
    copy = "y";
    EXPECT_EQ(kRegExFailed, RegExReplaceAllUtf8(copy, none, bad.data(), bad.size(), L"#", true));
    EXPECT_EQ("y" + bad, std::string(copy.data(), copy.size()));
    script = "z";
    size = 0;
    EXPECT_EQ(kRegExFailed,
              RegExEditsUtf8(script, size, none, bad.data(), bad.size(), L"#", true));
    EXPECT_TRUE(script.empty());
    EXPECT_EQ(bad.size(), size);
    // as a handle refuses it
    copy = "y";
    EXPECT_EQ(kRegExFailed, RegExReplaceAllUtf8(copy, h, bad.data(), bad.size(), L"#", true));
    EXPECT_EQ("y" + bad, std::string(copy.data(), copy.size()));
  }
}

// More characters above U+FFFF than a back-reference has units for, on
// lines that no window of the wide road reaches: the chunks give way to
// the wide road, with its result.
TEST(RegexSequence, Utf8ManyAstralCharacters) {
  RegExHandle h = wstringEx::RegExCompile(L"(.)@\\1", false, true, A, true);
  ASSERT_TRUE(h && h->m_pProg->Windowed());
  wstringEx text(L"x@x\n");
  for (wchar_t c = 0x10000; c < 0x10000 + 5000; ++c) {
    text += c;
    text += L'\n';
  }
  text += L"\U0001F600@\U00010000";  // two characters the back-reference tells apart
  wstringEx wide;
  size_t want = text.RegExReplaceAllTo(wide, h, L"<\\1>", 0, false, true);
  const std::string u8 = Utf8Of(text);
  stringEx got;
  size_t n = RegExReplaceAllUtf8(got, h, u8.data(), u8.size(), L"<\\1>", true);
  EXPECT_EQ(want, n);
  stringEx script;
  uint64_t size = 0;
  EXPECT_EQ(want, RegExEditsUtf8(script, size, h, u8.data(), u8.size(), L"<\\1>", true));
  EXPECT_EQ(1u, want);
  if (want != kRegExFailed) {
    EXPECT_EQ(Utf8Of(wide), std::string(got.data(), got.size()));
    EXPECT_EQ(Utf8Of(wide), Rebuilt(script, u8));
  }
}

// Long stretches outside the atoms, which the UTF-8 road passes over a
// word or a character at a time: two-byte characters whose lead byte some
// atom shares (д in [а-я], É beside é) or none does (д for \d), atoms at
// every offset in a word, and edit scripts longer than their staging, with
// a replacement longer than it too.
TEST(RegexSequence, Utf8LongStretchesSameAsWide) {
  const wchar_t* const patterns[] = {L"\\d+", L"[\u0430-\u044f]+", L"\u00e9+", L"(\\w+)@(\\w+)",
                                     L"[^ ]+@[^ ]*", L"\u0663|7", L"x\\d+"};
  const wchar_t filler[] = {L'a', L'b', L' ', L'\n', 0xC9, 0x414, 0x416, 0x5D0, 0x212A, L'.'};
  const wchar_t rare[] = {L'7', L'@', 0xE9, 0x434, 0x663, L'x', 0x1F600};
  const std::wstring longTemplate(5000, L'\u0434');
  std::mt19937 rng(31);
  for (const wchar_t* pat : patterns) {
    RegExHandle h = wstringEx::RegExCompile(pat, false, true, A, true);
    ASSERT_TRUE(h) << "pattern " << Utf8Of(pat);
    for (int t = 0; t < 12; ++t) {
      wstringEx text;
      const size_t n = 2000 + rng() % 6000;
      const unsigned every = t % 3 == 0 ? 3 : 40 + rng() % 200;  // dense or sparse atoms
      for (size_t i = 0; i < n; ++i)
        text += rng() % every == 0 ? rare[rng() % (sizeof(rare) / sizeof(rare[0]))]
                                   : filler[rng() % (sizeof(filler) / sizeof(filler[0]))];
      const wstringEx tp = t % 4 == 1 ? wstringEx(longTemplate.c_str(), longTemplate.size())
                                      : wstringEx(t % 2 ? L"#" : L"<\\1>");
      wstringEx wide;
      const size_t want = text.RegExReplaceAllTo(wide, h, tp, 0, false, true);
      const std::string u8 = Utf8Of(text);
      stringEx got;
      ASSERT_EQ(want, RegExReplaceAllUtf8(got, h, u8.data(), u8.size(), tp, true))
          << "pattern " << Utf8Of(pat) << ", text #" << t;
      ASSERT_EQ(Utf8Of(wide), std::string(got.data(), got.size()))
          << "pattern " << Utf8Of(pat) << ", text #" << t;
      stringEx script;
      uint64_t size = 0;
      ASSERT_EQ(want, RegExEditsUtf8(script, size, h, u8.data(), u8.size(), tp, true));
      ASSERT_EQ(Utf8Of(wide), Rebuilt(script, u8)) << "pattern " << Utf8Of(pat) << ", text #" << t;
      ASSERT_EQ(Utf8Of(wide).size(), size);
    }
  }
}

// A chunk's offsets are 32-bit: past its byte limit (1 GiB, made small
// here) a chunk ends, also inside a stretch outside the atoms that it
// passes over whole, there on a character's first byte (a stretch of "é"
// cut anywhere else would read half a character). The bytes are the wide
// road's.
TEST(RegexSequence, Utf8ChunksEndAtTheirByteLimit) {
  const struct {
    const wchar_t* pat;
    std::wstring stretch;  // repeated between the matches
    std::wstring a, b;     // matches
  } kCases[] = {
      {L"\\d+", L"x", L"1", L"23"},
      {L"\\d+", L"\u00e9", L"1", L"23"},  // a lead byte none of whose characters is in
      // ... where a byte inside é, read as a character, would be one of them
      {L"[\u00a90-9]+", L"\u00e9", L"1", L"\u00a923"},
      {L"[\u00e9-\u00eb]+", L"\u00e8", L"\u00e9", L"\u00ea\u00eb"},  // one some of whose are
      {L"\\d+", L"\u20ac\U0001F600", L"1", L"23"},  // three and four bytes
      {L"\\d+", L"ab\u00e9 ", L"1", L"23"},
  };
  for (const auto& c : kCases) {
    RegExHandle h = wstringEx::RegExCompile(c.pat, false, true, A, true);
    ASSERT_TRUE(h) << Utf8Of(c.pat);
    for (size_t limit : {1, 2, 3, 5, 64}) {
      for (size_t reps : {size_t(1), limit, 3 * limit + 1, size_t(200)}) {
        std::wstring run;
        for (size_t k = 0; k < reps; ++k) run += c.stretch;
        const std::wstring w = c.a + run + c.b + run + c.a + L"\n" + run;
        const wstringEx text(w.c_str(), w.size());
        wstringEx wide;
        const size_t want = text.RegExReplaceAllTo(wide, h, L"#", 0, false, true);
        const std::string u8 = Utf8Of(text);
        SCOPED_TRACE(Utf8Of(c.pat) + " over " + Utf8Of(c.stretch.c_str()) + " x " +
                     std::to_string(reps) + ", limit " + std::to_string(limit));
        CRegExProgram::SetChunkBytes(limit);
        stringEx got;
        const size_t n = RegExReplaceAllUtf8(got, h, u8.data(), u8.size(), L"#", true);
        const size_t longest = CRegExProgram::LongestChunkBytes();
        stringEx script;
        uint64_t size = 0;
        const size_t m = RegExEditsUtf8(script, size, h, u8.data(), u8.size(), L"#", true);
        CRegExProgram::SetChunkBytes(0);
        EXPECT_EQ(3u, want);
        EXPECT_EQ(want, n);
        EXPECT_EQ(Utf8Of(wide), std::string(got.data(), got.size()));
        EXPECT_EQ(want, m);
        EXPECT_EQ(Utf8Of(wide), Rebuilt(script, u8));
        // past the limit by at most the run of atoms and the unit after it
        EXPECT_LE(longest, limit + 2 + 4);
      }
    }
  }
}

// Bytes that are not UTF-8 are refused whole, by both members, at every
// chunk limit: the step back to a character's first byte at a chunk's byte
// limit went on over stray continuation bytes to the chunk's start (a loop
// at limits 1 and 2) and before the text (a read outside the buffer).
TEST(RegexSequence, Utf8TextThatIsNotUtf8IsRefused) {
  if (!vntest::InAChild("RegexSequence.Utf8TextThatIsNotUtf8IsRefused")) return;
  const wchar_t* const pats[] = {L"\\d+", L"(\\w+)@(\\w+)", L"[\u00e9-\u00eb]+", L"x|1", L"\\s"};
  // pieces of texts: characters, and bytes no character starts or ends with
  const char* const pieces[] = {"x", "1", "@", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F", "\xC0\xAF", "\xFF",
                                "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  std::vector<std::string> texts = {"x\x80\x80" "1", "\x80\x80" "1", "1\xBF", "\xC3", "\xA9x1"};
  std::mt19937 rng(80);
  while (texts.size() < 60) {
    std::string t;
    for (size_t k = 1 + rng() % 12; k--;) t += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    if (!IsUtf8(t.data(), t.size())) texts.push_back(t);
  }
  for (const wchar_t* pat : pats) {
    const RegExHandle h = wstringEx::RegExCompile(pat, false, true, A, true);
    ASSERT_TRUE(h);
    for (const std::string& t : texts) {
      // the text alone in a block of its size: a read outside it shows
      std::unique_ptr<char[]> block(new char[t.size()]);
      std::memcpy(block.get(), t.data(), t.size());
      for (size_t limit : {0, 1, 2, 3, 4, 5, 7, 64}) {
        SCOPED_TRACE(Utf8Of(pat) + ", text of " + std::to_string(t.size()) + " bytes, limit " +
                     std::to_string(limit));
        CRegExProgram::SetChunkBytes(limit);
        stringEx got("pre");
        const size_t n = RegExReplaceAllUtf8(got, h, block.get(), t.size(), L"<\\0>", true);
        stringEx script("old");
        uint64_t size = 0;
        const size_t m = RegExEditsUtf8(script, size, h, block.get(), t.size(), L"<\\0>", true);
        CRegExProgram::SetChunkBytes(0);
        EXPECT_EQ(kRegExFailed, n);
        EXPECT_EQ("pre" + t, std::string(got.data(), got.size()));
        EXPECT_EQ(kRegExFailed, m);
        EXPECT_TRUE(script.empty());
        EXPECT_EQ(t.size(), size);
      }
    }
  }
}
