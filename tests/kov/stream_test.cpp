// Unit tests of the piece-by-piece road: every result, message and exit code
// as the whole-text road gives it, with pieces small enough that matches,
// characters, pairs and marks fall across the cuts.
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

namespace {

std::string Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
  int rc;
  std::string file, out, err;
  bool touched;   // the file's modification time changed
  bool operator==(const Outcome& o) const {
    return rc == o.rc && file == o.file && out == o.out && err == o.err && touched == o.touched;
  }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "rc " << o.rc << " file [" << o.file << "] out [" << o.out << "] err [" << o.err
            << "] touched " << o.touched;
}
const time_t kPast = 1000000000;

class Pieces : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/kov_stream.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/f.txt";
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // One run over a file holding bytes, its text cut into pieces of chars
  // characters (0: whole).
  Outcome RunOn(const std::string& bytes, std::vector<std::string> args, size_t chars) {
    Put(path_, bytes);
    const struct timespec past[2] = {{kPast, 0}, {kPast, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, path_.c_str(), past, 0));
    args.insert(args.begin(), path_);
    args.insert(args.begin(), "kov");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Kov::Settings s;
    int rc = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (Kov::ParseSettings(static_cast<int>(args.size()), argv.data(), s, rc)) {
      s.pieceChars = chars;
      rc = Kov::Run(s);
    }
    Outcome o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.rc = rc;
    o.file = Get(path_);
    struct stat st;
    EXPECT_EQ(0, stat(path_.c_str(), &st));
    o.touched = st.st_mtime != kPast;
    return o;
  }

  // The same outcome for every piece size as for the whole text.
  void Same(const std::string& bytes, const std::vector<std::string>& args,
            const std::string& what) {
    const Outcome whole = RunOn(bytes, args, 0);
    EXPECT_EQ(std::string::npos, whole.out.find("Incompatible")) << what;
    for (size_t chars : {1, 2, 3, 5, 8, 64}) {
      EXPECT_EQ(whole, RunOn(bytes, args, chars)) << what << ", pieces of " << chars;
      if (HasFailure()) return;
    }
  }

  std::string dir_, path_;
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
std::string Units16(const std::vector<uint32_t>& units, bool be) {
  std::string s;
  for (uint32_t u : units) {
    s += char(be ? u >> 8 : u & 0xFF);
    s += char(be ? u & 0xFF : u >> 8);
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

// The double-byte encodings that take the piece road, with the least byte
// that may be part of a longer character in each, as the encodings define
// them: bytes below it are characters of their own.
const struct {
  const char* name;
  unsigned below;
} kDoubleByte[] = {
    {"GBK", 0x40},      {"CP936", 0x40},     {"GB2312", 0x80},      {"EUC-CN", 0x80},
    {"GB18030", 0x30},  {"BIG5", 0x40},      {"BIG-5", 0x40},       {"CP950", 0x40},
    {"SHIFT_JIS", 0x40}, {"SHIFT-JIS", 0x40}, {"SJIS", 0x40},       {"MS_KANJI", 0x40},
    {"CP932", 0x40},    {"MS932", 0x40},     {"WINDOWS-31J", 0x40}, {"EUC-JP", 0x80},
    {"EUCJP", 0x80},    {"EUC-KR", 0x80},    {"EUCKR", 0x80},       {"CP949", 0x41},
    {"UHC", 0x41},      {"JOHAB", 0x31},     {"CP1361", 0x31},      {"EUC-TW", 0x80},
};

// Characters of one, two and four bytes in the encodings above (each keeps
// those it has), the ASCII ones just below and above the cut bounds, and a
// case pair for -fic.
const std::vector<uint32_t> kCjk = {
    '\n', ' ', '/', '0', '9', '?', '@', 'A', 'a', 'Z', '~', 0x431, 0x411, 0x4E2D, 0x6587,
    0x4E02, 0x3042, 0x30A2, 0xFF71, 0xAC00, 0xD55C, 0xE9, 0xC9, 0x80, 0x20AC, 0x2460, 0x1F600, 0xFEFF};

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
    cases.push_back({n, own, {"-fic:" + Utf8(0x431) + "@", "-t:<" + Utf8(0x436) + ">", "-encin:" + n}});
    cases.push_back({n, own, {"-f:" + Utf8(0x411) + "/", "-t:", "-encin:" + n, "-encout:UTF-8", "-frc",
                              "-trc"}});
    cases.push_back({n, own, {"-any", "-encin:" + n, "-encout:UTF-8", "-unisign"}});
    // characters the output lacks get a mark, wherever the cut falls
    cases.push_back({"UTF-8", kCjk, {"-fic:a", "-t:" + Utf8(0x4E2D), "-encout:" + n, "-force"}});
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
      {text + "\xf0\x9f\x98\x80", {"-fic:FOO", "-t:x", "-encout:UCS-2LE"}},  // no form
      {std::string("foo") + std::string(2000, 'z') + "\xf0\x9f\x98\x80" + "\xff",
       {"-f:foo", "-t:x", "-encout:UCS-2LE"}},                            // both: decoding first
  };
  for (const auto& c : cases) {
    const Outcome whole = RunOn(c.bytes, c.args, 0);
    EXPECT_EQ(c.bytes, whole.file);
    EXPECT_FALSE(whole.touched);
    EXPECT_NE("", whole.err);
    for (size_t chars : {1, 7, 256})
      EXPECT_EQ(whole, RunOn(c.bytes, c.args, chars)) << c.args[0] << ", pieces of " << chars;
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
    const Outcome o = RunOn(bytes, args, 3);
    EXPECT_EQ(0, o.rc);
    EXPECT_NE(std::string::npos, o.out.find("## 2 replacements in file"));
  }
}

TEST_F(Pieces, AFileWithNoMatchIsNotTouched) {
  for (const char* find : {"-fic:zz", "-f:zz"}) {
    const Outcome o = RunOn(std::string(500, 'a') + "\xd0\xb1", {find, "-t:y", "-encout:UTF-16LE"}, 1);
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
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(e.SetName(c.name));
    EXPECT_EQ(c.cut, e.Cut(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                           c.want))
        << c.name << " " << c.want;
  }
}

}  // namespace
