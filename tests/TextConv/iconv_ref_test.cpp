// The converters held against the C library's own iconv, run over the
// whole text with one large buffer and its closing call: stateful
// encodings, decoders that hold a character back, marks for what has no
// form, and UTF-8 that is not UTF-8.
#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

std::string S(const stringEx& s) { return std::string(s.c_str(), s.size()); }
std::u32string U(const wstringEx& w) {
  std::u32string r;
  for (size_t i = 0; i < w.size(); ++i) r += char32_t(uint32_t(w[i]));
  return r;
}
wstringEx W(const std::u32string& u) {
  wstringEx r;
  for (char32_t c : u) r += wchar_t(c);
  return r;
}
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
    r += ' ';
  }
  return r;
}

// iconv over the whole input at once, then the closing call; false when
// the descriptor cannot be opened or the input does not convert.
bool RefIConv(const char* to, const char* from, const std::string& in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return false;
  std::vector<char> buf(in.size() * 8 + 64);
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = buf.data();
  size_t ol = buf.size();
  bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && iconv(cd, nullptr, nullptr, &op, &ol) != size_t(-1);
  iconv_close(cd);
  out.assign(buf.data(), buf.size() - ol);
  return ok;
}

std::string Utf32(const std::u32string& u) {
  return std::string(reinterpret_cast<const char*>(u.data()), u.size() * 4);
}

bool RefEncode(const char* enc, const std::u32string& text, std::string& out) {
  return RefIConv(enc, "UTF-32LE", Utf32(text), out);
}

bool RefDecode(const char* enc, const std::string& bytes, std::u32string& out) {
  std::string raw;
  if (!RefIConv("UTF-32LE", enc, bytes, raw)) return false;
  out.assign(reinterpret_cast<const char32_t*>(raw.data()), raw.size() / 4);
  return true;
}

// The iconv converter for enc, or null when the library cannot open it.
std::unique_ptr<CTextLibIConv> Open(const char* enc) {
  try {
    return std::unique_ptr<CTextLibIConv>(new CTextLibIConv{stringEx(enc)});
  } catch (tconvExp&) {
  }
  return nullptr;
}

// ---- encodes do not depend on where the output buffer ends -----------------------------------------

struct StatefulCase {
  const char* enc;
  std::u32string text;
};

const StatefulCase kStateful[] = {
    {"ISO-2022-CN-EXT", U"\u0434\u0033\u6B56"},
    {"ISO-2022-CN-EXT", U"\u8B13x\u5496\u4E2D\u6587ab\u0434\u6B56"},
    {"ISO-2022-CN", U"\u4E2D\u6587a\u0434b\u4E2Dc\u6587"},
    {"ISO-2022-JP", U"\u65E5\u672Ca\u8A9Eb\u65E5"},
    {"ISO-2022-JP-1", U"\u65E5\u672Ca\u8A9Eb"},
    {"ISO-2022-JP-2", U"\u65E5a\u00E9\u0434\u4E2D\uAC00b"},
    {"ISO-2022-JP-3", U"\u65E5\u672Ca\u8A9Eb\uFF71"},
    {"ISO-2022-KR", U"\uAC00\uB098a\uB2E4b\uAC00"},
    {"UTF-7", U"a\u65E5\u672C+b\u00E9\U0001F600c"},
    {"IBM930", U"\u65E5a\uFF71\u672Cb"},
};

// Every shift of the text against the buffer's growth steps: a run of
// ASCII before it, of every length up to the first steps' sizes.
TEST(IConvReference, StatefulEncodesMatchOneLargeBuffer) {
  for (const StatefulCase& c : kStateful) {
    std::unique_ptr<CTextLibIConv> conv = Open(c.enc);
    if (!conv) continue;
    for (size_t pad = 0; pad < 80; ++pad) {
      const std::u32string text = std::u32string(pad, U'.') + c.text + c.text;
      std::string want;
      if (!RefEncode(c.enc, text, want)) continue;
      EXPECT_EQ(Hex(want), Hex(S(conv->WCtoMB(W(text))))) << c.enc << " pad " << pad;
      stringEx exact;
      EXPECT_TRUE(conv->WCtoMBExact(exact, W(text), nullptr)) << c.enc << " pad " << pad;
      EXPECT_EQ(Hex(want), Hex(S(exact))) << c.enc << " pad " << pad;
    }
  }
}

// ---- decoders that hold a character back get the closing call ------------------------------------------

TEST(IConvReference, DecodesEndWithTheCharacterHeldBack) {
  const char* const encs[] = {"CP1255", "CP1258", "TCVN", "CP1250", "ISO-2022-JP"};
  const std::string texts[] = {"abc", "a", "x\xE0", "ab\xD2", "12 z"};
  for (const char* enc : encs) {
    std::unique_ptr<CTextLibIConv> conv = Open(enc);
    if (!conv) continue;
    for (const std::string& t : texts) {
      std::u32string want;
      if (!RefDecode(enc, t, want)) continue;
      const stringEx bytes(t.data(), t.size());
      EXPECT_EQ(want, U(conv->MBtoWC(bytes))) << enc << ": " << Hex(t);
      wstringEx exact;
      EXPECT_TRUE(conv->MBtoWCExact(exact, bytes)) << enc << ": " << Hex(t);
      EXPECT_EQ(want, U(exact)) << enc << ": " << Hex(t);
    }
  }
}

// ---- a mark in a stateful encoding stands in the initial state --------------------------------------

TEST(IConvReference, MarksInStatefulEncodesDecodeAsMarks) {
  struct Case {
    const char* enc;
    std::u32string text;
    size_t firstBad;
  } cases[] = {
      {"ISO-2022-JP", U"\u65E5\u672C\u00E9\u8A9Ea", 2},
      {"ISO-2022-JP", U"\u65E5\u20AC\u20AC\u672C", 1},
      {"ISO-2022-KR", U"\uAC00\u0E01\uB098a", 1},
      {"ISO-2022-CN", U"\u4E2D\u0E01\u6587", 1},
      {"UTF-7", U"a\u65E5\u672C\U00110000\u8A9Eb", 3},
      {"UTF-7", U"\u00E9\xD800\u00E9", 1},
      // the mark is the encoder's own "?", not a byte out of step
      {"UTF-16LE", U"a\xD800" U"b", 1},
      {"UTF-32BE", U"\xDC00" U"a", 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CTextLibIConv> conv = Open(c.enc);
    if (!conv) continue;
    for (size_t pad = 0; pad < 24; ++pad) {
      const std::u32string text = std::u32string(pad, U'.') + c.text;
      std::u32string marked = text;
      for (char32_t& ch : marked) {
        std::string one;
        if (!RefEncode(c.enc, std::u32string(1, ch), one)) ch = U'?';
      }
      stringEx out;
      size_t bad = 0;
      EXPECT_FALSE(conv->WCtoMBExact(out, W(text), &bad)) << c.enc;
      EXPECT_EQ(pad + c.firstBad, bad) << c.enc;
      std::u32string back;
      EXPECT_TRUE(RefDecode(c.enc, S(out), back)) << c.enc << " pad " << pad << ": " << Hex(S(out));
      EXPECT_EQ(marked, back) << c.enc << " pad " << pad << ": " << Hex(S(out));
    }
  }
}

}  // namespace
