// A file written back in the encoding it was read in: for every name of
// the table and the names accepted beyond it, a replacement on line 1 of a
// random valid text that holds every twin code the encoding has (a code
// that reads as the character another code is written as) leaves line 2
// onwards as it was, byte for byte; or the file is refused and kept. Where
// an encoding has shift states the rest may be kov's own spelling, but
// every character reads back as it was.
#include <wchar.h>

#include <random>

#include "TextConv/TextConv.h"
#include "kov_run_support.h"

namespace {

using Vorn::CRefPtr;
using Vorn::stringEx;
using Vorn::TTextConv;
using Vorn::wstringEx;

// Beyond the table: names accepted by iconv or ICU whose codes have twins
// (or shift states), as found from outside.
const char* const kBeyondTable[] = {
    "EUC-JISX0213", "SHIFT_JISX0213", "ISO_6937-2", "CP932", "IBM943", "TSCII", "ARMSCII-8",
    "IBM1046", "IBM1161", "ISIRI-3342", "CP1255", "CP1258", "TCVN", "ibm-874", "ibm-1162",
    "ibm-943_P15A-2003", "ibm-949_P110-1999", "ibm-1383_P110-1999", "ibm-964_P110-1999",
    "ibm-1386_P100-2001", "ibm-1363_P11B-1998", "ibm-5471_P100-2006", "ibm-1375_P100-2008",
    "ibm-33722_P12A_P12A-2009_U2", "ISO-2022-JP", "ISO-2022-KR", "ISO-2022-CN", "ISO-2022-CN-EXT",
    "HZ", "UTF-7", "SCSU", "BOCU-1", "ibm-930", "x11-compound-text", "ISCII,version=0"};

struct Code {
  stringEx bytes;
  bool twin;
};

// The codes of a stateless encoding that read alone, exactly, as one
// character: every single byte, every pair after a byte that reads as
// nothing alone, the four-byte forms where the encoding has them (GB18030:
// the BMP's and those of plane 2's first rows; EUC-TW: plane 1's in steps);
// twins are those whose character is written back otherwise. Then each
// code of a combining mark (no width) after each other code, where the pair
// is written back otherwise (a letter and its mark coded apart, written as
// the pair's one code), as one code: the first dozen marks, which hold the
// few that compose.
std::vector<Code> Codes(TTextConv& conv) {
  std::vector<Code> codes;
  std::vector<unsigned> leads;
  wstringEx text;
  auto take = [&](const stringEx& b) {
    if (!conv.MBtoWCExact(text, b) || text.size() != 1) return false;
    codes.push_back(Code{b, conv.WCtoMB(text) != b});
    return true;
  };
  auto reads = [&](const char* b, size_t n) { return conv.MBtoWCExact(text, stringEx(b, n)) && text.size() == 1; };
  for (unsigned a = 0; a < 256; ++a)
    if (!take(stringEx(1, char(a))) && a >= 0x80) leads.push_back(a);
  for (unsigned a : leads)
    for (unsigned b = 0x20; b < 256; ++b) {
      const char two[] = {char(a), char(b)};
      take(stringEx(two, 2));
    }
  if (reads("\x81\x30\x81\x30", 4)) {
    for (unsigned a : {0x81u, 0x82u, 0x83u, 0x84u, 0x95u})
      for (unsigned b = 0x30; b <= 0x39; ++b)
        for (unsigned c = 0x81; c <= 0xFE; ++c)
          for (unsigned d = 0x30; d <= 0x39; ++d) {
            const char four[] = {char(a), char(b), char(c), char(d)};
            take(stringEx(four, 4));
          }
  }
  if (reads("\x8E\xA1\xA4\xA1", 4)) {
    for (unsigned b = 0xA1; b <= 0xA7; ++b)
      for (unsigned c = 0xA1; c <= 0xFE; c += 3)
        for (unsigned d = 0xA1; d <= 0xFE; ++d) {
          const char four[] = {'\x8E', char(b), char(c), char(d)};
          take(stringEx(four, 4));
        }
  }
  std::vector<stringEx> marks;
  std::vector<size_t> bases;   // letters below the CJK blocks
  for (size_t i = 0; i < codes.size(); ++i) {
    if (!conv.MBtoWCExact(text, codes[i].bytes)) continue;
    if (wcwidth(text[0]) == 0 && text[0] >= 0x300) {
      if (marks.size() < 12) marks.push_back(codes[i].bytes);
    }
    else if (text[0] > 0x40 && text[0] < 0x3100) bases.push_back(i);
  }
  for (const stringEx& m : marks)
    for (size_t i : bases) {
      stringEx pair(codes[i].bytes);
      pair.append(m);
      if (conv.MBtoWCExact(text, pair) && conv.WCtoMB(text) != pair) codes.push_back(Code{pair, true});
    }
  return codes;
}

class WrittenBack : public KovTest::FileRun {
 protected:
  // One run: -f:x -t:z over first (line 1) and rest, whole or in pieces
  // of chars characters; true when refused.
  bool ReplaceOnLineOne(const std::string& enc, const std::string& first, const std::string& rest,
                        KovTest::Outcome& o, size_t chars = 0) {
    o = RunInPieces(first + rest, {"-f:x", "-t:z", "-encin:" + enc}, chars);
    if (o.rc != 0) {
      EXPECT_EQ(first + rest, o.file) << enc << ": refused, but not kept";
      EXPECT_FALSE(o.touched) << enc;
      EXPECT_NE(std::string::npos, o.err.find("would be written back differently in"))
          << enc << ": " << o.err;
      return true;
    }
    return false;
  }
};

TEST_F(WrittenBack, EveryEncodingKeepsTheBytesOutsideTheMatchOrRefuses) {
  std::vector<std::string> names;
  for (const auto& row : TTextConv::GetEncTable()) names.push_back(row.first.c_str());
  for (const char* n : kBeyondTable) names.push_back(n);
  std::mt19937 rng(52);
  int ran = 0, refused = 0, twins = 0;
  std::string refusedNames;
  for (const std::string& enc : names) {
    SCOPED_TRACE(enc);
    if (Kov::Encoding::IsUtf16Name(stringEx(enc.c_str()))) continue;   // units, no converter
    CRefPtr<TTextConv> conv = Kov::Encoding::Converter(stringEx(enc.c_str()));
    if (!conv) continue;
    stringEx first;
    if (!conv->WCtoMBExact(first, wstringEx(L"x\n"), nullptr)) continue;
    ++ran;
    const bool shifts = conv->ShiftStates();
    stringEx rest;
    bool anyTwin = false;
    if (!shifts) {
      std::vector<Code> codes = Codes(*conv);
      std::vector<const Code*> picked;
      for (const Code& c : codes)
        if (c.twin) picked.push_back(&c);
      anyTwin = !picked.empty();
      twins += int(picked.size());
      for (int i = 0; i < 1500 && !codes.empty(); ++i) picked.push_back(&codes[rng() % codes.size()]);
      std::shuffle(picked.begin(), picked.end(), rng);
      stringEx nl;
      ASSERT_TRUE(conv->WCtoMBExact(nl, wstringEx(L"\n"), nullptr));
      for (size_t i = 0; i < picked.size(); ++i) {
        if (picked[i]->bytes == first.substr(0, 1)) continue;   // no second match
        rest.append(picked[i]->bytes);
        if (i % 40 == 39) rest.append(nl);
      }
      rest.append(nl);
      stringEx z;
      ASSERT_TRUE(conv->WCtoMBExact(z, wstringEx(L"z\n"), nullptr));
      // whole, and in pieces where the encoding is cut into pieces
      for (size_t chars : {size_t(0), size_t(256)}) {
        KovTest::Outcome o;
        if (ReplaceOnLineOne(enc, first.c_str(), std::string(rest.data(), rest.size()), o, chars)) {
          if (!chars) ++refused, refusedNames += " " + enc;
          EXPECT_TRUE(anyTwin) << enc << ": refused with no twin code: " << o.err;
          continue;
        }
        EXPECT_EQ(std::string(z.data(), z.size()) + std::string(rest.data(), rest.size()), o.file)
            << enc << ": bytes changed outside the match, pieces of " << chars;
      }
      continue;
    }
    // shift states: random characters the encoding has, in its own
    // spelling; the rest must read back as the same characters
    wstringEx chars(L"x\n");
    std::vector<wchar_t> has;
    for (uint32_t c : {0x61u, 0x20u, 0xE9u, 0x416u, 0x3042u, 0x4E2Du, 0xD55Cu, 0x915u, 0x995u, 0x20ACu, 0xFF21u})
      if (conv->WCtoMBExact(first, wstringEx(1, wchar_t(c)), nullptr)) has.push_back(wchar_t(c));
    for (int i = 0; i < 600; ++i) chars.append(1, i % 30 == 29 ? L'\n' : has[rng() % has.size()]);
    chars.append(1, L'\n');
    stringEx bytes;
    ASSERT_TRUE(conv->WCtoMBExact(bytes, chars, nullptr));
    KovTest::Outcome o;
    if (ReplaceOnLineOne(enc, std::string(bytes.data(), bytes.size()), "", o)) {
      ++refused;
      refusedNames += " " + enc;
      continue;
    }
    wstringEx back;
    ASSERT_TRUE(conv->MBtoWCExact(back, stringEx(o.file.data(), o.file.size())));
    wstringEx want(chars);
    want.get_buffer()[0] = L'z';
    EXPECT_TRUE(back == want) << enc << ": a character changed outside the match";
  }
  EXPECT_GT(ran, 80);
  EXPECT_GT(twins, 0);
  std::cout << ran << " encodings, " << twins << " twin codes, " << refused << " refused:" << refusedNames << "\n";
}

// The dated names of Big5-HKSCS read HKSCS text: a code of the first
// edition is no invalid byte, and a code Big5 has too reads as HKSCS has it
// (0xF9FE is U+FFED, Big5's U+2593 there would be another character).
TEST_F(WrittenBack, TheDatedHkscsNamesReadHkscsText) {
  for (const std::string enc : {"BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004"}) {
    KovTest::Outcome o = RunInPieces("x\n\x88\x40\n", {"-f:x", "-t:y", "-encin:" + enc}, 0);
    EXPECT_EQ(0, o.rc) << enc << ": " << o.err;
    EXPECT_EQ("y\n\x88\x40\n", o.file) << enc;
    o = RunInPieces("\xF9\xFE", {"-any", "-encin:" + enc, "-encout:UTF-8"}, 0);
    EXPECT_EQ(1, o.rc) << enc << ": " << o.err;
    EXPECT_EQ("\xEF\xBF\xAD", o.file) << enc;
  }
}

}  // namespace
