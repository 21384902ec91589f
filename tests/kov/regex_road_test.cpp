// Unit tests of regular expressions over texts that are not UTF-8 both ways:
// brought to UTF-8 and encoded back piece by piece, every result, message
// and exit code is the wide road's (pieceChars 0 keeps that road).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The text in a converter's bytes; false when a character has no form there.
bool Encoded(const char* name, const std::vector<uint32_t>& text, std::string& bytes) {
  Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, name);
  Vorn::wstringEx w;
  for (uint32_t c : text) w += static_cast<wchar_t>(c);
  Vorn::stringEx b;
  const bool ok = conv->WCtoMBExact(b, w, nullptr);
  bytes.assign(b.data(), b.size());
  return ok;
}

// The characters of alphabet that name encodes and decodes back alone.
std::vector<uint32_t> Encodable(const char* name, const std::vector<uint32_t>& alphabet) {
  std::vector<uint32_t> r;
  for (uint32_t c : alphabet) {
    std::string b;
    if (!Encoded(name, {c}, b)) continue;
    Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, name);
    Vorn::wstringEx back;
    if (conv->MBtoWCExact(back, Vorn::stringEx(b.data(), b.size())) && back.size() == 1 &&
        static_cast<uint32_t>(back[0]) == c)
      r.push_back(c);
  }
  return r;
}

class RegExRoad : public KovTest::FileRun {
 protected:
  // The wide road's outcome, and the same from pieces of every size.
  Outcome Same(const std::string& bytes, const std::vector<std::string>& args,
               const std::string& what) {
    const Outcome wide = RunInPieces(bytes, args, 0);
    for (size_t chars : {1, 3, 16, 1 << 18}) {
      EXPECT_EQ(wide, RunInPieces(bytes, args, chars)) << what << ", pieces of " << chars;
      if (HasFailure()) break;
    }
    return wide;
  }
};

// Patterns that match often, across lines, with groups, anchors and case.
const std::vector<std::vector<std::string>> kPatterns = {
    {"-r:ab", "-t:X"},
    {"-r:\\w+", "-t:<\\0>"},
    {"-r:(\\w)(\\W+)(\\w)", "-t:\\3\\2\\1"},
    {"-r:^\\w", "-t:#"},
    {"-r:\\w$", "-t:#"},
    {"-rnnl:^.|.$", "-t:|"},
    {"-r:[^a]+", "-t:"},
    {"-ric:A+", "-t:\\0\\0"},
    {"-rnnlic:b.a", "-t:"},
};

TEST_F(RegExRoad, MatchesAsTheWideRoad) {
  std::mt19937 rng(17);
  const std::vector<uint32_t> letters = {'a', 'A', 'b', ' ', '\n', '@', '1', 0x431, 0x411, 0x44F};
  const std::vector<uint32_t> cjk = {'a', 'b', 'A', ' ', '\n', '9', 0x4E2D, 0x6587, 0x4E00, 0x20AC};
  const std::vector<uint32_t> wide = {'a', 'b', 'A', ' ', '\n', 0x431, 0x20AC, 0x1F600};
  const struct {
    const char* in;
    const char* out;
    std::vector<uint32_t> alphabet;
  } roads[] = {
      {"CP1251", "CP1251", letters},   {"CP1251", "UTF-8", letters},
      {"GBK", "GBK", Encodable("GBK", cjk)},  {"GBK", "UTF-16LE", Encodable("GBK", cjk)},
      {"UTF-16LE", "UTF-16LE", wide},  {"UTF-16BE", "UTF-8", wide},
      {"UTF-8", "UTF-16LE", wide},     {"UTF-8", "CP1251", letters},
      {"UCS-2BE", "UTF-16LE", letters},
  };
  for (const auto& r : roads) {
    for (int round = 0; round < 6; ++round) {
      std::vector<uint32_t> text(rng() % 40);
      for (auto& c : text) c = r.alphabet[rng() % r.alphabet.size()];
      const bool utf16 = Kov::Encoding::IsUtf16Name(r.in);
      if (utf16 && rng() % 3 == 0 && !text.empty()) text[0] = 0xFEFF;   // a leading mark
      std::string bytes;
      if (utf16) {
        Vorn::wstringEx w;
        for (uint32_t c : text) w += static_cast<wchar_t>(c);
        Kov::Encoding e = Kov::Encoding::SystemDefault();
        ASSERT_TRUE(e.SetName(r.in));
        Vorn::byteEx b;
        e.Encode(w, false, b, nullptr);
        bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
      } else {
        ASSERT_TRUE(Encoded(r.in, text, bytes)) << r.in;
        if (rng() % 4 == 0 && std::string(r.in) == "UTF-8") bytes = "\xEF\xBB\xBF" + bytes;
      }
      const auto& pattern = kPatterns[rng() % kPatterns.size()];
      for (const char* where : {"", "-stdout", "-unisign", "-noexp"}) {
        std::vector<std::string> args = pattern;
        args.push_back(std::string("-encin:") + r.in);
        args.push_back(std::string("-encout:") + r.out);
        args.push_back("-force");   // the pairs above need no leave to convert
        args.push_back("-trc");
        if (*where) args.push_back(where);
        Same(bytes, args, std::string(r.in) + ">" + r.out + " " + pattern[0] + " " + where);
        if (HasFailure()) return;
      }
    }
  }
}

// Units that UTF-8 cannot carry (lone surrogates, halves of pairs in UCS-2)
// are characters of the wide road, matched and kept there.
TEST_F(RegExRoad, LoneSurrogatesStayAsTheWideRoadKeepsThem) {
  const struct {
    const char* in;
    std::vector<uint32_t> units;
    const char* pattern;
  } cases[] = {
      {"UTF-16LE", {'a', 0xD800, 'b'}, "-r:a.b"},
      {"UTF-16LE", {'a', 'b', 0xDC00}, "-r:b"},
      {"UCS-2LE", {0xD83D, 0xDE00, 'a'}, "-r:..a"},
      {"UTF-16BE", {0xFEFF, 0xDBFF, 'a'}, "-r:^.a"},
  };
  for (const auto& c : cases) {
    const std::string bytes = Units16(c.units, std::string(c.in) == "UTF-16BE");
    for (const char* where : {"", "-stdout"}) {
      std::vector<std::string> args = {c.pattern, "-t:X", std::string("-encin:") + c.in, "-trc"};
      if (*where) args.push_back(where);
      const Outcome o = Same(bytes, args, std::string(c.in) + " " + c.pattern + " " + where);
      EXPECT_EQ(0, o.rc) << c.in << " " << c.pattern;
    }
  }
  // the lone unit is kept, not turned into a replacement character
  const std::string kept = Units16({'a', 0xD800, 'b'}, false);
  const Outcome o = RunInPieces(kept, {"-r:a", "-t:c", "-encin:UTF-16LE"}, 1);
  EXPECT_EQ(Units16({'c', 0xD800, 'b'}, false), o.file);
}

// Bytes that are not of the input encoding and characters the output lacks
// are refused as on the wide road, the file as it was; "-force" lets the
// substitution mark stand.
TEST_F(RegExRoad, RefusalsAsTheWideRoad) {
  // a match early, so that a road writing as it goes would have begun
  const std::string gbk = "ab " + std::string(200, 'x') + "\xD6";   // a lead byte last
  const std::string cp1251 = "ab " + std::string(200, 'x') + "\x98";  // no character there
  const std::string utf8 = "ab " + std::string(200, 'x') + "\xC3";
  std::string han, face;
  ASSERT_TRUE(Encoded("UTF-8", {'a', 'b', ' ', 0x4E2D, 'c'}, han));
  ASSERT_TRUE(Encoded("UTF-8", {'a', 'b', ' ', 0x1F600, 'c'}, face));
  const struct {
    std::string bytes;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {gbk, {"-r:ab", "-t:X", "-encin:GBK"}, "not valid \"GBK\" text"},
      {gbk, {"-r:ab", "-t:X", "-encin:GBK", "-encout:UTF-8", "-stdout"}, "not valid \"GBK\""},
      {cp1251, {"-r:ab", "-t:X", "-encin:CP1251", "-encout:UTF-16LE", "-force"}, "not valid"},
      {utf8, {"-r:ab", "-t:X", "-encin:UTF-8", "-encout:UTF-16LE", "-force"}, "not valid"},
      {han, {"-r:ab", "-t:X", "-encin:UTF-8", "-encout:CP1251", "-force"}, ""},
      {face, {"-r:ab", "-t:X", "-encin:UTF-8", "-encout:UCS-2LE"}, "U+1F600 has no form"},
      {face, {"-r:ab", "-t:X", "-encin:UTF-8", "-encout:UCS-2BE", "-stdout"}, "U+1F600 has no"},
      {face, {"-r:c", "-t:\\0", "-encin:UTF-8", "-encout:UCS-2BE", "-force"}, ""},
      {han, {"-r:c", "-t:\\0", "-encin:UTF-8", "-encout:GBK"}, ""},   // GBK has it
      {face, {"-r:zz", "-t:X", "-encin:UTF-8", "-encout:UCS-2LE"}, ""},  // nothing to write
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    const Outcome o = Same(c.bytes, c.args, what);
    EXPECT_NE(std::string::npos, o.err.find(c.says)) << what << o;
    if (*c.says) {
      EXPECT_EQ(c.bytes, o.file) << what;
      EXPECT_FALSE(o.touched) << what;
      EXPECT_EQ("", o.out) << what;
    }
  }
  // the mark "-force" writes
  const Outcome forced =
      RunInPieces(han, {"-r:ab", "-t:X", "-encin:UTF-8", "-encout:CP1251", "-force"}, 2);
  EXPECT_EQ("X ?c", forced.file);
}

// An empty file and one that holds only a mark: nothing done for the first,
// the mark dropped from the second.
TEST_F(RegExRoad, EmptyTextsAsTheWideRoad) {
  for (const char* pattern : {"-r:^", "-r:.*", "-rnnl:$"}) {
    Same("", {pattern, "-t:X", "-encin:CP1251", "-trc"}, pattern);
    Same("\xFF\xFE", {pattern, "-t:X", "-encin:UTF-16LE", "-encout:CP1251", "-trc"}, pattern);
    Same("\xEF\xBB\xBF", {pattern, "-t:X", "-encin:UTF-8", "-encout:UTF-16BE", "-stdout"}, pattern);
  }
}

}  // namespace
