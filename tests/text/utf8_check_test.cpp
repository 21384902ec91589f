// The strict UTF-8 check on each of its roads against a byte-at-a-time
// check written here from the rule, and against the decoder's verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "text/text_utf.h"
#include "text/text_utf_impl.h"

using namespace Vorn;

namespace {

typedef std::vector<unsigned char> Bytes;

// The rule, one character at a time: the code point from the lead's length
// and the trails, then its range for that length.
bool Reference(const Bytes& b) {
  size_t i = 0;
  while (i < b.size()) {
    const unsigned c = b[i];
    size_t len;
    uint32_t cp, least;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC0 && c < 0xE0) {
      len = 2, cp = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3, cp = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4, cp = c & 0x07, least = 0x10000;
    } else {
      return false;  // a trail with no lead, or no lead at all
    }
    if (b.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<IMPL::Utf8Road> Roads() {
  std::vector<IMPL::Utf8Road> r;
  for (IMPL::Utf8Road road : {IMPL::kUtf8ByChars, IMPL::kUtf8By16, IMPL::kUtf8By32})
    if (IMPL::HasUtf8Road(road)) r.push_back(road);
  return r;
}

std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string r;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b.size() > 80 && i == 32) {
      r += "... ";
      i = b.size() - 32;
    }
    r += kDigits[b[i] >> 4];
    r += kDigits[b[i] & 15];
    r += ' ';
  }
  return r;
}

// Every road and IsUtf8 itself give want for b placed at offset `at` of a
// buffer that ends right after it (ASan sees a read past the end), and the
// decoder takes b exactly when want.
void ExpectVerdict(const Bytes& b, bool want, size_t at = 0) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[at + b.size()]);
  memset(buf.get(), 0xC3, at);  // a lead before the text must not count
  if (!b.empty()) memcpy(buf.get() + at, b.data(), b.size());
  const unsigned char* p = buf.get() + at;
  ASSERT_EQ(want, IsUtf8(p, b.size())) << "at " << at << ": " << Hex(b);
  for (IMPL::Utf8Road road : Roads())
    ASSERT_EQ(want, IMPL::IsUtf8On(road, p, b.size())) << "road " << road << " at " << at << ": " << Hex(b);
  if (at == 0) {
    wstringEx w;
    ASSERT_EQ(want, DecodeUtf8(w, stringEx(reinterpret_cast<const char*>(p), b.size()))) << Hex(b);
  }
}

Bytes Of(std::initializer_list<int> l) {
  Bytes b;
  for (int x : l) b.push_back(static_cast<unsigned char>(x));
  return b;
}

void PutUtf8(Bytes& b, uint32_t c) {
  if (c < 0x80) {
    b.push_back(static_cast<unsigned char>(c));
  } else if (c < 0x800) {
    b.push_back(static_cast<unsigned char>(0xC0 | c >> 6));
    b.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    b.push_back(static_cast<unsigned char>(0xE0 | c >> 12));
    b.push_back(static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)));
    b.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
  } else {
    b.push_back(static_cast<unsigned char>(0xF0 | c >> 18));
    b.push_back(static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F)));
    b.push_back(static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)));
    b.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
  }
}

// A random character: mostly near the edges of its length's range.
uint32_t RandomChar(std::mt19937& rng) {
  static const uint32_t kEdges[] = {0x00,   0x7F,   0x80,   0x7FF,  0x800,   0xFFF,   0x1000, 0xCFFF,
                                    0xD000, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0xFFFFF,
                                    0x100000, 0x10FFFF};
  switch (rng() % 6) {
    case 0: return kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
    case 1: return 0x20 + rng() % 0x60;
    case 2: return 0x80 + rng() % 0x780;
    case 3: {
      const uint32_t c = 0x800 + rng() % 0xF800;
      return c >= 0xD800 && c <= 0xDFFF ? c - 0x800 : c;
    }
    case 4: return 0x10000 + rng() % 0x100000;
    default: return 0x400 + rng() % 0x60;  // Cyrillic
  }
}

Bytes RandomText(std::mt19937& rng, size_t bytes) {
  Bytes b;
  // runs of one length, as words of one script come
  while (b.size() < bytes) {
    const uint32_t c = RandomChar(rng);
    for (int k = int(rng() % 6); k >= 0 && b.size() < bytes; --k) PutUtf8(b, c);
  }
  return b;
}

// One byte flipped, inserted, deleted, or the text cut short.
Bytes Mutated(std::mt19937& rng, Bytes b) {
  static const unsigned char kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                         0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  const unsigned char any = rng() % 2 ? kBytes[rng() % sizeof(kBytes)] : static_cast<unsigned char>(rng());
  const size_t at = b.empty() ? 0 : rng() % b.size();
  switch (rng() % 4) {
    case 0:
      if (!b.empty()) b[at] = rng() % 2 ? any : static_cast<unsigned char>(b[at] ^ (1u << (rng() % 8)));
      break;
    case 1: b.insert(b.begin() + long(at), any); break;
    case 2:
      if (!b.empty()) b.erase(b.begin() + long(at));
      break;
    default: b.resize(at); break;
  }
  return b;
}

TEST(Utf8Check, EdgeCases) {
  const struct {
    std::initializer_list<int> bytes;
    bool ok;
  } kCases[] = {
      {{}, true},
      {{0x00}, true},
      {{0x7F}, true},                      // U+007F
      {{0xC2, 0x80}, true},                // U+0080
      {{0xDF, 0xBF}, true},                // U+07FF
      {{0xE0, 0xA0, 0x80}, true},          // U+0800
      {{0xED, 0x9F, 0xBF}, true},          // U+D7FF
      {{0xED, 0xA0, 0x80}, false},         // U+D800
      {{0xED, 0xBF, 0xBF}, false},         // U+DFFF
      {{0xEE, 0x80, 0x80}, true},          // U+E000
      {{0xEF, 0xBF, 0xBF}, true},          // U+FFFF
      {{0xF0, 0x90, 0x80, 0x80}, true},    // U+10000
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},   // U+110000
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xF7, 0xBF, 0xBF, 0xBF}, false},
      {{0xC0, 0x80}, false},               // overlong U+0000
      {{0xC1, 0xBF}, false},               // overlong U+007F
      {{0xE0, 0x9F, 0xBF}, false},         // overlong U+07FF
      {{0xE0, 0x80, 0x80}, false},
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},   // overlong U+FFFF
      {{0xF0, 0x80, 0x80, 0x80}, false},
      {{0x80}, false},                     // lone trail
      {{0x41, 0xBF, 0x41}, false},
      {{0xC2, 0x80, 0x80}, false},         // one trail too many
      {{0xE1, 0x80, 0x80, 0x80}, false},
      {{0xF1, 0x80, 0x80, 0x80, 0x80}, false},
      {{0xC2}, false},                     // cut short at the end
      {{0xE1, 0x80}, false},
      {{0xF1, 0x80, 0x80}, false},
      {{0xC2, 0x41}, false},               // a lead without its trails
      {{0xE1, 0x80, 0x41}, false},
      {{0xF1, 0x80, 0x41, 0x80}, false},
      {{0xE1, 0xC2, 0x80}, false},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, false},
      {{0xFE}, false},
      {{0xFF}, false},
  };
  for (const auto& c : kCases) {
    const Bytes b = Of(c.bytes);
    ASSERT_EQ(c.ok, Reference(b)) << Hex(b);
    // alone, in ASCII or Cyrillic, before more of it or CJK, at each place
    // in and across a vector's bounds
    for (size_t before : {size_t(0), size_t(1), size_t(13), size_t(14), size_t(15), size_t(16), size_t(29),
                          size_t(31), size_t(32), size_t(61), size_t(64), size_t(100), size_t(129), size_t(200)}) {
      for (int fill = 0; fill < 2; ++fill) {
        Bytes t;
        while (t.size() < before) {
          if (fill)
            PutUtf8(t, 0x430);
          else
            t.push_back('a');
        }
        t.resize(before);
        if (fill && before % 2) t.back() = 'a';  // keep the Cyrillic whole
        t.insert(t.end(), b.begin(), b.end());
        ExpectVerdict(t, c.ok);
        const Bytes head = t;
        for (int k = 0; k < 100; ++k) PutUtf8(t, 0x430);
        ExpectVerdict(t, c.ok);
        t = head;
        for (int k = 0; k < 20; ++k) PutUtf8(t, 0x6587);
        ExpectVerdict(t, c.ok);
      }
    }
  }
}

// Short texts of every length at every alignment, whole and damaged.
TEST(Utf8Check, AgreesWithTheRuleOnShortTexts) {
  std::mt19937 rng(1234);
  for (size_t len = 0; len <= 200; ++len) {
    for (int round = 0; round < 6; ++round) {
      Bytes b = RandomText(rng, len);
      if (round) b = Mutated(rng, b);
      if (round > 3) b = Mutated(rng, b);
      const bool want = Reference(b);
      for (size_t at = 0; at < 32; ++at) ExpectVerdict(b, want, at);
    }
  }
}

// Long texts, for the vector roads' main loops: a fault anywhere, mostly
// far from either end.
TEST(Utf8Check, AgreesWithTheRuleOnLongTexts) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    Bytes b = RandomText(rng, 1000 + rng() % 5000);
    if (round % 3 == 0) {
      // ASCII with a few other characters in it
      Bytes t;
      while (t.size() < b.size()) {
        if (rng() % 40 == 0)
          PutUtf8(t, RandomChar(rng));
        else
          t.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
      }
      b = t;
    } else if (round % 3 == 1) {
      // words of ASCII and of Cyrillic, as in mixed text
      Bytes t;
      while (t.size() < b.size()) {
        const bool cyrillic = rng() % 2;
        for (int k = 2 + int(rng() % 6); k > 0; --k) PutUtf8(t, cyrillic ? 0x410 + rng() % 0x40 : 'a' + rng() % 26);
        t.push_back(' ');
      }
      b = t;
    }
    if (round % 4) b = Mutated(rng, b);
    ExpectVerdict(b, Reference(b), rng() % 64);
  }
}

}  // namespace

namespace {

// The encoder against the rule: ASCII runs of every length around its
// vector step, other characters between, and a character with no form
// after runs of each length.
TEST(Utf8Encode, AgreesWithTheRule) {
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::wstring w;
    const size_t len = round < 200 ? size_t(round) : 4000 + rng() % 9000;
    while (w.size() < len) {
      for (size_t k = rng() % 20; k > 0; --k) w += wchar_t(rng() % 0x80);
      w += wchar_t(RandomChar(rng));
    }
    Bytes want;
    for (wchar_t c : w) PutUtf8(want, uint32_t(c));
    stringEx out;
    ASSERT_TRUE(EncodeUtf8(out, wstringEx(w.c_str(), w.size())));
    EXPECT_EQ(std::string(want.begin(), want.end()), std::string(out.data(), out.size())) << round;
  }
  for (size_t run = 0; run < 20; ++run) {
    for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
      std::wstring w(run, L'a');
      w += wchar_t(bad);
      w.append(9, L'b');
      stringEx out;
      EXPECT_FALSE(EncodeUtf8(out, wstringEx(w.c_str(), w.size()))) << run << " " << bad;
    }
  }
}

}  // namespace
