// A decode gives the characters the bytes say, as stored: a letter and its
// combining mark stay two characters (glibc's CP1255, CP1258 and TCVN
// readers merge them); a conversion starts from its converter's initial
// state; and an encoder that writes a letter as its canonical equivalent
// (ISCII's nukta letters, CP1258's Vietnamese letters) does not mark it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/TextConv.h"
#include "icu_ref.h"
#include "tc_child.h"
#include "text_forms.h"

using namespace Vorn;

namespace {

// The factory's converter, null when it hands out the last resort.
CRefPtr<TTextConv> Served(const char* enc) {
  bool lastResort = false;
  CRefPtr<TTextConv> conv = TTextConv::Create(0, stringEx(enc), &lastResort);
  return lastResort ? CRefPtr<TTextConv>() : conv;
}

}  // namespace

// Bytes that hold a letter and a combining mark apart read as the two
// characters, exactly, and write back as stored; a precomposed letter
// that the encoding writes as letter and mark is written so, exactly.
TEST(Spelling, LettersAndMarksReadAndWriteAsStored) {
  struct Case {
    const char* enc;
    stringEx bytes;
    std::u32string text;  // what the bytes say
  } cases[] = {
      {"CP1258", stringEx("x\nline2 o\xEC\n"), U"x\nline2 o\u0301\n"},
      {"CP1258", stringEx("\xD4\xF2 Vi\xEA\xF2t"), U"\u00D4\u0323 Vi\u00EA\u0323t"},
      {"WINDOWS-1258", stringEx("a\xCC\xEC"), U"a\u0300\u0301"},
      {"TCVN", stringEx("a\xB0z"), U"a\u0300z"},
      {"TCVN5712-1", stringEx("o\xB3 e\xB4"), U"o\u0301 e\u0323"},
      {"ANSI-Hebrew", stringEx("\xE1\xCC"), U"\u05D1\u05BC"},
      {"CP1255", stringEx("\xF9\xCC\xD1"), U"\u05E9\u05BC\u05C1"},
  };
  for (const Case& c : cases) {
    CRefPtr<TTextConv> conv = Served(c.enc);
    if (!conv) continue;
    wstringEx text;
    EXPECT_TRUE(conv->MBtoWCExact(text, c.bytes)) << c.enc;
    EXPECT_EQ(Hex(c.text), Hex(U(text))) << c.enc;
    EXPECT_EQ(Hex(c.text), Hex(U(conv->MBtoWC(c.bytes)))) << c.enc;
    stringEx back;
    EXPECT_TRUE(conv->WCtoMBExact(back, W(c.text), nullptr)) << c.enc;
    EXPECT_EQ(HexBytes(c.bytes), HexBytes(back)) << c.enc;
  }
  // precomposed letters written as letter and mark
  struct Written {
    const char* enc;
    std::u32string text;
    const char* bytes;
  } written[] = {
      {"CP1258", U"\u1ED1 \u1ED9 Vi\u1EC7t", "\xF4\xEC \xF4\xF2 Vi\xEA\xF2t"},
      {"CP1258", U"\u1ED1o\u0301", "\xF4\xECo\xEC"},
      {"CP1255", U"\uFB2C", "\xF9\xCC\xD1"},
  };
  for (const Written& w : written) {
    CRefPtr<TTextConv> conv = Served(w.enc);
    if (!conv) continue;
    stringEx out;
    size_t bad = size_t(-1);
    EXPECT_TRUE(conv->WCtoMBExact(out, W(w.text), &bad)) << w.enc << " first bad " << bad;
    EXPECT_EQ(HexBytes(stringEx(w.bytes)), HexBytes(out)) << w.enc;
  }
}

// Where no shift state can spell a text two ways, an exact decode writes
// back as the very bytes it read, so that a replacement elsewhere changes
// none of them, or it says where it would not: glibc's TSCII reorders
// prefix vowel signs and reads two spellings of a ligature alike, ARMSCII-8
// and IBM1046 read two bytes as one character; merging readers keep letter
// and mark.
TEST(Spelling, ExactDecodesWriteBackAsRead) {
  struct Case {
    const char* enc;
    const char* alphabet;  // bytes of the random texts
  } cases[] = {
      {"TSCII", "\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xAA\xB8\xB9\xBA\xBB\xBC\xBD\x9A a"},
      {"CP1258", "o\xEC\xCC\xD2\xDE\xF2\xEA\xF4\xF3 a"},
      {"TCVN", "a\xB0\xB3\xB4\xAA\xE3\xB9 o"},
      {"CP1255", "\xE1\xF9\xCC\xD1\xC9\xD2 a"},
      {"BIG5-HKSCS", "\x88\x62\x88\x66\x88\xA7\x88\xA3 a"},
      // single bytes that read as the character of another byte
      {"ARMSCII-8", "\xA9\xAB\xB2\xB3.,a"},
      {"IBM1046", "\xA3\x80\xA1\xDC a"},
      {"IBM1161", "\xDC\xEA\xA1 a"},
  };
  std::mt19937 rng(48);
  for (const Case& c : cases) {
    CRefPtr<TTextConv> conv = Served(c.enc);
    if (!conv) continue;
    const std::string alphabet(c.alphabet);
    const bool pairs = c.enc == std::string("BIG5-HKSCS");
    int exact = 0;
    for (int t = 0; t < 300; ++t) {
      stringEx bytes;
      for (size_t i = 0, n = 1 + rng() % 8; i < n; ++i) {
        const size_t k = rng() % (pairs ? alphabet.size() / 2 : alphabet.size());
        bytes.append(alphabet.data() + (pairs ? 2 * k : k), pairs ? 2 : 1);
      }
      wstringEx text;
      size_t respelled = 0;
      if (!conv->MBtoWCExact(text, bytes, &respelled)) continue;
      ++exact;
      const stringEx again = conv->WCtoMB(text);
      if (respelled == npos) {
        EXPECT_EQ(HexBytes(bytes), HexBytes(again)) << c.enc << " read as " << Hex(U(text));
        continue;
      }
      // respelled: named at the first byte written otherwise
      ASSERT_LT(respelled, bytes.size()) << c.enc << ": " << HexBytes(bytes);
      EXPECT_EQ(0, memcmp(bytes.data(), again.data(), std::min(respelled, again.size())));
      EXPECT_TRUE(respelled >= again.size() || bytes[respelled] != again[respelled]) << c.enc << ": " << HexBytes(bytes);
    }
    EXPECT_GT(exact, 30) << c.enc;
  }
}

// ICU's x11-compound-text keeps its state where a reset does not reach:
// each conversion, and each pass of one, starts from the initial state.
TEST(Spelling, StatefulIcuConversionsStartFromTheInitialState) {
  CRefPtr<TTextConv> conv = Served("x11-compound-text");
  if (!conv || !dynamic_cast<CTextLibIcu*>(conv.get())) GTEST_SKIP() << "ICU does not serve x11-compound-text";
  const stringEx bytes("x\xB1\x1B-B\xB1\n");
  const std::u32string said = U"x\u00B1\u0105\n";
  for (int round = 0; round < 3; ++round) {
    wstringEx text;
    const bool exact = conv->MBtoWCExact(text, bytes);
    EXPECT_TRUE(!exact || U(text) == said) << "round " << round << ": exact with " << Hex(U(text));
    EXPECT_EQ(Hex(said), Hex(U(conv->MBtoWC(bytes)))) << "round " << round;
  }
  // an encode leaves nothing behind for the next either
  stringEx first, again;
  EXPECT_TRUE(conv->WCtoMBExact(first, W(U"\u0105x"), nullptr));
  EXPECT_TRUE(conv->WCtoMBExact(again, W(U"\u0105x"), nullptr));
  EXPECT_EQ(HexBytes(first), HexBytes(again));
  wstringEx back;
  EXPECT_TRUE(conv->MBtoWCExact(back, again));
  EXPECT_EQ(Hex(U"\u0105x"), Hex(U(back)));
}

// NFC Indic text: a consonant before a nukta has a form (the encoder
// writes the pair and reads it back as the canonically equal precomposed
// letter), so it is never marked.
TEST(Spelling, NuktaLettersAreNeverMarked) {
  struct Case {
    const char* enc;
    std::u32string text;
  } cases[] = {
      {"ISCII,version=0", U"\u091C\u093C \u092B\u093C x"},
      {"x-iscii-de", U"a\u0921\u093C"},
      {"x-iscii-be", U"\u09A1\u09BC\u0995"},
      {"x-iscii-pa", U"\u0A16\u0A3C\u0A15"},
  };
  for (const Case& c : cases) {
    CRefPtr<TTextConv> conv = Served(c.enc);
    if (!conv) continue;
    stringEx out;
    size_t bad = size_t(-1);
    EXPECT_TRUE(conv->WCtoMBExact(out, W(c.text), &bad)) << c.enc << ": first bad " << bad << " in "
                                                          << HexBytes(out);
    EXPECT_EQ(std::string::npos, HexBytes(out).find("1A ")) << c.enc << ": " << HexBytes(out);
  }
}

// Threads that each convert with converters of their own and meet the
// canonical comparison at once, in a fresh process where nothing has
// loaded ICU's normaliser yet: each gets the same exact output.
TEST(TextConvChild, DISABLED_CanonicalReadBackThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> faults(0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      CRefPtr<TTextConv> conv = Served(t % 2 ? "CP1258" : "ISCII,version=0");
      if (!conv) return;
      const std::u32string text = t % 2 ? U"\u1ED1 Vi\u1EC7t" : U"\u091C\u093C\u0915";
      const std::string want = t % 2 ? "F4 EC 20 56 69 EA F2 74 " : "EF 42 BA E9 B3 ";
      for (int i = 0; i < 50; ++i) {
        stringEx out;
        if (!conv->WCtoMBExact(out, W(text), nullptr) || HexBytes(out) != want) ++faults;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, faults.load());
}

TEST(Spelling, CanonicalReadBackThreads) { TC_RUN_CHILD("CanonicalReadBackThreads"); }
