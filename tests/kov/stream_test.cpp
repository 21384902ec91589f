// Unit tests of the piece-by-piece road: every result, message and exit code
// as the whole-text road gives it, with pieces small enough that matches,
// characters, pairs and marks fall across the cuts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "kov_run_support.h"

namespace {

using KovTest::Get;
using KovTest::Outcome;
using KovTest::Put;
using KovTest::Units16;

class Pieces : public KovTest::FileRun {
 protected:
  // The same outcome for every piece size as for the whole text.
  void Same(const std::string& bytes, const std::vector<std::string>& args,
            const std::string& what) {
    const Outcome whole = RunInPieces(bytes, args, 0);
    EXPECT_EQ(std::string::npos, whole.out.find("Incompatible")) << what;
    for (size_t chars : {1, 2, 3, 5, 8, 64}) {
      EXPECT_EQ(whole, RunInPieces(bytes, args, chars)) << what << ", pieces of " << chars;
      if (HasFailure()) return;
    }
  }
};

// UTF-8 of a code point (surrogates included, for broken texts).
std::string Utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | c >> 6);
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | c >> 12);
    s += char(0x80 | (c >> 6 & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | c >> 18);
    s += char(0x80 | (c >> 12 & 0x3F));
    s += char(0x80 | (c >> 6 & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// Random texts over a few characters, so that finds match often, overlap
// and fall across cuts.
std::vector<uint32_t> RandomText(std::mt19937& rng, const std::vector<uint32_t>& alphabet,
                                 size_t maxLen) {
  std::vector<uint32_t> t(rng() % maxLen);
  for (auto& c : t) c = alphabet[rng() % alphabet.size()];
  if (rng() % 4 == 0 && !t.empty()) t[0] = 0xFEFF;   // a leading mark, at times
  return t;
}

// The double-byte encodings that take the piece road. In each, every byte
// below 0x80 ends its character (ASCII or a trail byte), but for the digits
// inside GB18030's four-byte forms.
const struct {
  const char* name;
  bool digitsInside;
} kDoubleByte[] = {
    {"GBK", false},       {"CP936", false},    {"GB2312", false},      {"EUC-CN", false},
    {"GB18030", true},    {"BIG5", false},     {"BIG-5", false},       {"CP950", false},
    {"SHIFT_JIS", false}, {"SHIFT-JIS", false}, {"SJIS", false},       {"MS_KANJI", false},
    {"CP932", false},     {"MS932", false},    {"WINDOWS-31J", false}, {"EUC-JP", false},
    {"EUCJP", false},     {"EUC-KR", false},   {"EUCKR", false},       {"JOHAB", false},
    {"CP1361", false},    {"EUC-TW", false},   {"UHC", false},         {"CP949", false},
};

// Characters of one, two and four bytes in the encodings above (each keeps
// those it has): ASCII around the digits and 0x40, double-byte ones with
// trail bytes below and above 0x80, and a case pair for -fic.
const std::vector<uint32_t> kCjk = {
    '\n',   ' ',    '/',    '0',    '9',    '?',    '@',    'A',    'a',    'Z',     '~',
    0x431,  0x411,  0x4E2D, 0x6587, 0x4E00, 0x4E02, 0xAC02, 0x3042, 0x30A2, 0xFF71,  0xAC00,
    0xD55C, 0xE9,   0xC9,   0x80,   0x20AC, 0x2460, 0x1F600, 0xFEFF};

std::string Bytes(Vorn::TTextConv& conv, const std::vector<uint32_t>& text, bool* exact = nullptr) {
  Vorn::wstringEx w;
  for (uint32_t c : text) w += static_cast<wchar_t>(c);
  Vorn::stringEx b;
  const bool ok = conv.WCtoMBExact(b, w, nullptr);
  if (exact) *exact = ok;
  return std::string(b.data(), b.size());
}

// The characters of alphabet that name encodes exactly.
std::vector<uint32_t> Encodable(const char* name, const std::vector<uint32_t>& alphabet) {
  Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, name);
  std::vector<uint32_t> r;
  for (uint32_t c : alphabet) {
    bool exact = false;
    const std::string b = Bytes(*conv, {c}, &exact);
    Vorn::wstringEx back;
    if (exact && conv->MBtoWCExact(back, Vorn::stringEx(b.data(), b.size())) && back.size() == 1 &&
        static_cast<uint32_t>(back[0]) == c)
      r.push_back(c);
  }
  return r;
}

bool DecodeWhole(const Kov::Encoding& e, const std::string& bytes, Vorn::wstringEx& text) {
  return e.Decode(Vorn::byteEx(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                  text);
}

TEST_F(Pieces, FindsAndRecodesAsTheWholeText) {
  std::mt19937 rng(17);
  const std::vector<uint32_t> letters = {'a', 'A', 'b', 0x431, 0x411, '\n', 0xFEFF};
  const std::vector<uint32_t> wide = {'a', 'b', 0x431, 0x20AC, 0x1F600, 0xFEFF};
  struct Case {
    std::string in;       // UTF-8, UTF-16LE, UTF-16BE, CP1251 or a double-byte name
    std::vector<uint32_t> alphabet;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"UTF-8", letters, {"-fic:aБ", "-t:<\xd0\xb6>"}},
      {"UTF-8", letters, {"-fic:AA", "-t:", "-noexp"}},
      {"UTF-8", wide, {"-f:\xf0\x9f\x98\x80" "a", "-t:x", "-encout:UTF-16LE"}},
      {"UTF-8", wide, {"-f:ab", "-t:\xe2\x82\xac", "-encout:UCS-2LE"}},     // no form above U+FFFF
      {"UTF-8", wide, {"-f:ab", "-t:-", "-encout:CP1251", "-force"}},
      {"UTF-8", wide, {"-any", "-encout:UTF-16BE", "-unisign"}},
      {"UTF-8", wide, {"-any", "-t:x\xd0\xb1", "-encout:utf-8", "-unisign"}},
      {"UTF-8", letters, {"-any", "-encout:CP1251", "-stdout", "-force"}},
      {"UTF-8", letters, {"-fic:\xd0\x91", "-t:Z", "-stdout", "-trc"}},
      {"CP1251", letters, {"-f:aa", "-t:b", "-encin:CP1251", "-frc", "-trc"}},
      {"CP1251", letters, {"-fic:\xd0\xb1" "A", "-t:", "-encin:CP1251", "-encout:UTF-8"}},
      {"CP1251", letters, {"-any", "-encin:CP1251", "-encout:UTF-8", "-unisign"}},
      {"UTF-16LE", wide, {"-f:\xf0\x9f\x98\x80", "-t:p", "-encin:UTF-16LE"}},
      {"UTF-16BE", wide, {"-fic:A", "-t:\xf0\x9f\x98\x80", "-encin:UTF-16BE", "-encout:UTF-8"}},
      {"UTF-16LE", wide, {"-any", "-encin:UTF-16LE", "-encout:UCS-2BE"}},   // no form above U+FFFF
      {"UTF-16LE", wide, {"-any", "-encin:UCS-2LE", "-encout:UTF-8"}},
  };
  for (const auto& d : kDoubleByte) {
    const std::string n = d.name;
    const std::vector<uint32_t> own = Encodable(d.name, kCjk);
    cases.push_back(
        {n, own, {"-fic:" + Utf8(0x431) + "@", "-t:<" + Utf8(0x436) + ">", "-encin:" + n}});
    cases.push_back({n, own, {"-f:" + Utf8(0x411) + "/", "-t:", "-encin:" + n, "-encout:UTF-8",
                              "-frc", "-trc"}});
    cases.push_back({n, own, {"-any", "-encin:" + n, "-encout:UTF-8", "-unisign"}});
    // characters the output lacks get a mark, wherever the cut falls
    cases.push_back({"UTF-8", kCjk, {"-fic:a", "-t:" + Utf8(0x4E2D), "-encout:" + n, "-force"}});
    cases.push_back({"UTF-8", kCjk, {"-any", "-encout:" + n, "-force", "-stdout"}});
  }
  for (const auto& c : cases) {
    for (int round = 0; round < 12; ++round) {
      std::vector<uint32_t> text = RandomText(rng, c.alphabet, 60);
      std::string bytes;
      const std::string in = c.in;
      if (in != "UTF-8" && in != "CP1251" && in.compare(0, 3, "UTF") != 0) {
        Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, c.in.c_str());
        bytes = Bytes(*conv, text);
      } else if (in == "UTF-8") {
        for (uint32_t ch : text) bytes += Utf8(ch);
      } else if (in == "CP1251") {
        for (uint32_t ch : text)
          bytes += ch == 0x431 ? '\xe1' : ch == 0x411 ? '\xc1' : ch == 0xFEFF ? 'f' : char(ch);
      } else {
        std::vector<uint32_t> units;
        for (uint32_t ch : text) {
          if (ch > 0xFFFF) {
            units.push_back(0xD800 + ((ch - 0x10000) >> 10));
            units.push_back(0xDC00 + ((ch - 0x10000) & 0x3FF));
          } else {
            units.push_back(ch);
          }
        }
        if (round % 5 == 4 && !units.empty()) units.back() = 0xD83D;   // a lone high half last
        bytes = Units16(units, in == "UTF-16BE");
        if (round % 6 == 5) bytes += 'x';                               // an odd length
      }
      Same(bytes, c.args, c.args[0] + " " + c.args[1] + " on a " + in + " text");
      if (HasFailure()) return;
    }
  }
}

TEST_F(Pieces, ALateFailureLeavesTheFileAsItWas) {
  // the first pieces are written before the failing one is decoded or
  // encoded: the old bytes go back, with the whole-text road's messages
  const std::string text = std::string(300, 'a') + "foo" + std::string(300, 'b');
  const struct {
    std::string bytes;
    std::vector<std::string> args;
  } cases[] = {
      {text + "\xff" "foo", {"-f:foo", "-t:bar"}},                          // not UTF-8
      {text + "\xff" "foo", {"-f:foo", "-t:bar", "-errstop"}},
      {text + "\x98", {"-any", "-encin:CP1251", "-encout:UTF-8"}},          // no CP1251 byte
      {text + "\xd6\xd0\x81", {"-any", "-encin:GBK", "-encout:UTF-8"}},   // a lead byte last
      {text + "\x81\n" "foo", {"-f:foo", "-t:bar", "-encin:GB18030"}},   // and before a cut
      {text + "\xf0\x9f\x98\x80", {"-fic:FOO", "-t:x", "-encout:UCS-2LE"}},  // no form
      {std::string("foo") + std::string(2000, 'z') + "\xf0\x9f\x98\x80" + "\xff",
       {"-f:foo", "-t:x", "-encout:UCS-2LE"}},                            // both: decoding first
  };
  for (const auto& c : cases) {
    const Outcome whole = RunInPieces(c.bytes, c.args, 0);
    EXPECT_EQ(c.bytes, whole.file);
    EXPECT_FALSE(whole.touched);
    EXPECT_NE("", whole.err);
    for (size_t chars : {1, 7, 256})
      EXPECT_EQ(whole, RunInPieces(c.bytes, c.args, chars)) << c.args[0] << ", pieces of " << chars;
  }
}

TEST_F(Pieces, DoubleByteRefusalsAsTheWholeText) {
  std::mt19937 rng(932);
  for (const auto& d : kDoubleByte) {
    const std::string n = d.name;
    Kov::Encoding e = Kov::Encoding::SystemDefault();
    ASSERT_TRUE(e.SetName(d.name));
    Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, d.name);
    const std::vector<uint32_t> own = Encodable(d.name, kCjk);
    std::string text;
    for (int k = 0; k < 40; ++k) text += Bytes(*conv, {own[rng() % own.size()]});
    const std::string lead = Bytes(*conv, {Encodable(d.name, {0x411, 0x4E2D}).at(0)}).substr(0, 1);
    // a pair the encoding leaves undefined, or a four-byte form past its end
    std::string undefined = "\x84\x31\xa5\x30";
    Vorn::wstringEx w;
    for (unsigned x = 0x81; x < 0xFF && undefined.size() != 2; ++x)
      for (unsigned y = 0xA1; y < 0xFF && undefined.size() != 2; ++y)
        if (!DecodeWhole(e, {char(x), char(y)}, w) && !DecodeWhole(e, {char(x)}, w))
          undefined = {char(x), char(y)};
    ASSERT_FALSE(DecodeWhole(e, undefined, w)) << n;
    const std::string lone = text + lead + "\n" + text, last = text + lead;
    for (const std::string& bytes : {lone, last, text + undefined + text}) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"-any", "-encin:" + n, "-encout:UTF-8"},
            std::vector<std::string>{"-f:a", "-t:b", "-encin:" + n}}) {
        const Outcome whole = RunInPieces(bytes, args, 0);
        EXPECT_NE("", whole.err) << n;
        EXPECT_FALSE(whole.touched) << n;
        Same(bytes, args, n + " " + args[0] + ", bytes " + testing::PrintToString(bytes));
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(Pieces, AMatchFarIntoTheTextIsFoundFromTheStart) {
  // the bytes before the first match are more than are held: the text is
  // gone through again once the match shows
  for (const char* enc : {"UTF-8", "UTF-16LE"}) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += "\xd0\xb1" "a";
    bytes += "xyz" + std::string(50, 'q') + "xyz";
    std::vector<std::string> args = {"-fic:XYZ", "-t:\xd0\x96", std::string("-encout:") + enc};
    Same(bytes, args, enc);
    args.push_back("-frc");
    const Outcome o = RunInPieces(bytes, args, 3);
    EXPECT_EQ(0, o.rc);
    EXPECT_NE(std::string::npos, o.out.find("## 2 replacements in file"));
  }
}

TEST_F(Pieces, AFileWithNoMatchIsNotTouched) {
  for (const char* find : {"-fic:zz", "-f:zz"}) {
    const Outcome o =
        RunInPieces(std::string(500, 'a') + "\xd0\xb1", {find, "-t:y", "-encout:UTF-16LE"}, 1);
    EXPECT_EQ(1, o.rc);
    EXPECT_FALSE(o.touched);
  }
}

TEST(Cut, OnCharacterBoundaries) {
  Kov::Encoding e = Kov::Encoding::SystemDefault();
  const struct {
    const char* name;
    std::string bytes;
    size_t want, cut;
  } cases[] = {
      {"CP1251", "abcdef", 4, 4},
      {"CP1251", "abc", 4, 3},
      {"UTF-8", "ab\xd0\xb1\xd0\xb1", 4, 4},
      {"UTF-8", "a\xf0\x9f\x98\x80" "b", 4, 1},      // before the four-byte character
      {"UTF-8", "\xf0\x9f\x98\x80" "bc", 1, 4},      // the least piece is one whole character
      {"UTF-8", "a\x80\x80\x80\x80\x80", 4, 4},      // no text there: cut anywhere
      {"UTF-16LE", std::string("a\0\x3d\xd8\x00\xde", 6), 2, 2},   // not inside a pair
      {"UTF-16LE", std::string("\x3d\xd8\x00\xde" "b\0", 6), 1, 4},
      {"UCS-2LE", std::string("a\0\x3d\xd8\x00\xde", 6), 2, 4},     // no pairs there
      {"UTF-16BE", std::string("\0a\0b", 4), 9, 4},
      {"ISO-2022-JP", "abcdef", 2, 6},                // a state: one piece
      {"BIG5-HKSCS", "abcdef", 2, 6},                 // holds a character back
      {"UHC", "ab\xa2\xe8" "cd", 3, 2},               // the pair its converter overran on
      {"CP949", "\xb0\xa1" "a\xb0\xa1", 2, 3},
      {"GBK", "ab\x81\x40\xd6\xd0", 3, 2},          // after a byte below 0x80 ...
      {"GBK", "\x81\x40\xd6\xd0", 3, 2},            // ... a trail byte too
      {"GBK", "\xd6\xd0\xd6\xd0\n\xd6", 1, 5},      // none before want: the first after
      {"GBK", "\xd6\xd0\xd6\xd0", 1, 4},            // none at all: one piece
      {"GB18030", "a\x81\x30\x81\x30", 4, 1},        // not after a digit of a four-byte form
      {"GB18030", "\x81\x30\x81\x30" "b", 2, 5},
      {"EUC-JP", "a\x8f\xa1\xa1", 3, 1},
      {"SHIFT_JIS", "\x83\x41\x83\x41", 3, 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(e.SetName(c.name));
    EXPECT_EQ(c.cut, e.Cut(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                           c.want))
        << c.name << " " << c.want;
  }
}

// Decodes bytes in the pieces Cut makes of want characters each; false
// when a piece is not text of the encoding. cuts gets where pieces end.
bool DecodeInPieces(const Kov::Encoding& e, const std::string& bytes, size_t want,
                    Vorn::wstringEx& text, std::vector<size_t>& cuts) {
  text.clear();
  cuts.clear();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  bool exact = true;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t n = e.Cut(p + pos, bytes.size() - pos, want);
    if (n == 0) {
      ADD_FAILURE() << "an empty piece";
      return false;
    }
    Vorn::wstringEx piece;
    if (!e.DecodePiece(p + pos, n, piece)) exact = false;
    text.append(piece);
    pos += n;
    cuts.push_back(pos);
  }
  return exact;
}

TEST(Cut, DoubleByteCutsFallBetweenCharacters) {
  std::mt19937 rng(936);
  for (const auto& d : kDoubleByte) {
    Kov::Encoding e = Kov::Encoding::SystemDefault();
    ASSERT_TRUE(e.SetName(d.name));
    EXPECT_TRUE(e.Stateless()) << d.name;
    Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, d.name);
    std::vector<std::string> units;
    bool lowTrail = false, longForm = false;
    for (uint32_t c : Encodable(d.name, kCjk)) {
      units.push_back(Bytes(*conv, {c}));
      const std::string& u = units.back();
      for (size_t i = 1; i < u.size(); ++i) lowTrail |= static_cast<unsigned char>(u[i]) < 0x80;
      longForm |= u.size() > 2;
    }
    // the cases that make the rule: a trail byte below 0x80, digits inside
    const std::string n = d.name;
    if (n.compare(0, 3, "EUC") != 0 && n != "GB2312") {
      EXPECT_TRUE(lowTrail) << d.name;
    }
    if (d.digitsInside) {
      EXPECT_TRUE(longForm) << d.name;
    }
    for (int round = 0; round < 200; ++round) {
      std::string bytes;
      std::vector<size_t> bounds = {0};
      for (size_t k = rng() % 40; k > 0; --k) {
        bytes += units[rng() % units.size()];
        bounds.push_back(bytes.size());
      }
      Vorn::wstringEx whole, pieces;
      ASSERT_TRUE(DecodeWhole(e, bytes, whole)) << d.name;
      for (size_t want : {1, 2, 3, 7}) {
        std::vector<size_t> cuts;
        EXPECT_TRUE(DecodeInPieces(e, bytes, want, pieces, cuts)) << d.name;
        EXPECT_TRUE(pieces == whole) << d.name << ", pieces of " << want;
        for (size_t c : cuts)
          EXPECT_TRUE(std::find(bounds.begin(), bounds.end(), c) != bounds.end())
              << d.name << ": a cut at " << c << " inside a character, pieces of " << want;
        if (HasFailure()) return;
      }
    }
  }
}

TEST(Cut, DoubleByteBytesRefusedAsInTheWholeText) {
  // random bytes, mostly not text: the pieces refuse exactly what the whole
  // refuses, and decode to the same text otherwise
  std::mt19937 rng(950);
  const unsigned char pool[] = {0x00, '\n', '/',  '0',  '9',  '?',  '@',  'A',
                                '~',  0x7F, 0x80, 0x81, 0x84, 0x8E, 0x8F, 0x90,
                                0xA1, 0xA2, 0xA4, 0xB0, 0xDF, 0xE0, 0xE8, 0xFC,
                                0xFE, 0xFF};
  for (const auto& d : kDoubleByte) {
    Kov::Encoding e = Kov::Encoding::SystemDefault();
    ASSERT_TRUE(e.SetName(d.name));
    int refused = 0, taken = 0;
    for (int round = 0; round < 400; ++round) {
      std::string bytes;
      for (size_t k = rng() % 12; k > 0; --k)
        bytes += char(rng() % 3 ? pool[rng() % sizeof(pool)] : rng() % 256);
      Vorn::wstringEx whole, pieces;
      const bool exact = DecodeWhole(e, bytes, whole);
      ++(exact ? taken : refused);
      for (size_t want : {1, 2, 5}) {
        std::vector<size_t> cuts;
        EXPECT_EQ(exact, DecodeInPieces(e, bytes, want, pieces, cuts))
            << d.name << ", pieces of " << want << ", bytes " << testing::PrintToString(bytes);
        if (exact) {
          EXPECT_TRUE(pieces == whole) << d.name << ", pieces of " << want;
        }
      }
      if (HasFailure()) return;
    }
    EXPECT_LT(20, refused) << d.name;
    EXPECT_LT(20, taken) << d.name;
  }
}

TEST(Cut, UhcPairItsConverterOverranAsInTheWholeText) {
  // A2 E8, which iconv's converter once read past, among characters, the
  // undecodable A2 E9 and bytes that end pieces, at every place
  std::mt19937 rng(949);
  const char* const parts[] = {"a", "\n", "\xb0\xa1", "\xa2\xe8", "\xa2\xe9", "\xa2", "\xe8"};
  for (const char* name : {"UHC", "CP949"}) {
    Kov::Encoding e = Kov::Encoding::SystemDefault();
    ASSERT_TRUE(e.SetName(name));
    for (int round = 0; round < 300; ++round) {
      std::string bytes;
      for (size_t k = 1 + rng() % 10; k > 0; --k) bytes += parts[rng() % 7];
      Vorn::wstringEx whole, pieces;
      const bool exact = DecodeWhole(e, bytes, whole);
      for (size_t want : {1, 2, 3, 5}) {
        std::vector<size_t> cuts;
        ASSERT_EQ(exact, DecodeInPieces(e, bytes, want, pieces, cuts))
            << name << ", pieces of " << want << ", bytes " << testing::PrintToString(bytes);
        if (exact) {
          EXPECT_TRUE(pieces == whole) << name << ", pieces of " << want;
        }
      }
    }
  }
}

TEST(Cut, ADoubleByteCharacterNeverTakesAByteThatEndsOne) {
  // every lead byte, every byte said to end a character after it, then a
  // character: when the three decode, the first two decode alone and the
  // last is a character of its own
  for (const auto& d : kDoubleByte) {
    Kov::Encoding e = Kov::Encoding::SystemDefault();
    ASSERT_TRUE(e.SetName(d.name));
    Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, d.name);
    const uint32_t own = Encodable(d.name, {0x411, 0x4E2D}).at(0);
    const std::vector<std::string> after = {"A", Bytes(*conv, {own})};
    for (unsigned lead = 0x80; lead < 0x100; ++lead) {
      for (unsigned b = 0; b < 0x80; ++b) {
        if (d.digitsInside && b >= '0' && b <= '9') continue;
        const std::string two = {char(lead), char(b)};
        for (const std::string& x : after) {
          Vorn::wstringEx all, first, last;
          if (!DecodeWhole(e, two + x, all)) continue;
          ASSERT_TRUE(DecodeWhole(e, two, first)) << d.name << " " << lead << " " << b;
          ASSERT_TRUE(DecodeWhole(e, x, last));
          first.append(last);
          ASSERT_TRUE(first == all) << d.name << " " << lead << " " << b;
        }
      }
    }
  }
}

}  // namespace
