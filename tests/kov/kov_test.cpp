// Unit tests of the tool's logic: encodings, settings, file lists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "kov/kov.h"

namespace {

// Registered with AddGlobalTestEnvironment, so its SetUp runs once before any test. The settings
// cases depend on a UTF-8 locale: the "\xff" find text is refused as not text of the locale.
class Locale : public ::testing::Environment {
 public:
  void SetUp() override { setlocale(LC_ALL, "C.UTF-8"); }
};
::testing::Environment* const g_locale = ::testing::AddGlobalTestEnvironment(new Locale);

// Takes its length from s.size() rather than a terminator, so embedded zeros in the UTF-16 cases
// stay part of the bytes.
Vorn::byteEx Bytes(const std::string& s) {
  return Vorn::byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string Str(const Vorn::byteEx& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// Copies each wchar_t as one number so cases compare against plain lists; the UTF-16BE case
// expects 0x1F600 as a single unit, not two halves.
std::vector<uint32_t> Units(const Vorn::wstringEx& w) {
  return std::vector<uint32_t>(w.data(), w.data() + w.size());
}
// Each number becomes exactly one wchar_t, with no joining or splitting, so Encode sees the units
// just as the case lists them.
Vorn::wstringEx Wide(const std::vector<uint32_t>& u) {
  Vorn::wstringEx w;
  for (uint32_t c : u) w.append(1, static_cast<wchar_t>(c));
  return w;
}
// A name that SetName refuses fails the test with the name printed, but the encoding is still
// returned so the case goes on.
Kov::Encoding Named(const char* name) {
  Kov::Encoding e = Kov::Encoding::SystemDefault();
  EXPECT_TRUE(e.SetName(name)) << name;
  return e;
}

// --- encodings ---------------------------------------------------------------

TEST(Encoding, DecodeAsTheNameSays) {
  // When ok is false, Decode must refuse the bytes and text is not checked. For example, "utf-16"
  // with no mark reads 3d d8 00 de little-endian as D83D DE00 and joins them into 0x1F600. UCS-2LE
  // reads the same bytes as two separate halves.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<uint32_t> text;
  } cases[] = {
      {"UTF-16LE", std::string("\xff\xfe" "A\0B\0", 6), true, {0xFEFF, 'A', 'B'}},
      {"UTF-16BE", std::string("\0A\xd8\x3d\xde\x00", 6), true, {'A', 0x1F600}},
      {"utf-16", std::string("\x3d\xd8\x00\xde", 4), true, {0x1F600}},
      {"UCS-2LE", std::string("\x3d\xd8\x00\xde", 4), true, {0xD83D, 0xDE00}},
      {"UTF-16LE", std::string("\x3d\xd8", 2), true, {0xD83D}},   // a lone half stays
      {"UTF-16LE", std::string("\xfe\xff", 2), true, {0xFFFE}},   // the mark never picks the order
      {"ISO-8859-1", "a\xe9", true, {'a', 0xE9}},
      {"UTF-8", "a\xc3\xa9", true, {'a', 0xE9}},
      {"UTF-8", "a\xff", false, {}},
      {"UTF-8", "\xed\xa0\x80", false, {}},
  };
  for (const auto& c : cases) {
    Vorn::wstringEx text;
    EXPECT_EQ(c.ok, Named(c.name).Decode(Bytes(c.bytes), text)) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.text, Units(text)) << c.name;
    }
  }
}

// 3 bytes cannot split into 16-bit units, so UTF-16LE refuses them while UCS-2BE takes 4. UTF-8
// accepts any count.
TEST(Encoding, WholeUnitsOnlyMatterForSixteenBits) {
  EXPECT_FALSE(Named("UTF-16LE").WholeUnits(3));
  EXPECT_TRUE(Named("UCS-2BE").WholeUnits(4));
  EXPECT_TRUE(Named("UTF-8").WholeUnits(3));
}

TEST(Encoding, EncodeSaysWhatHasNoForm) {
  const struct {
    const char* name;
    std::vector<uint32_t> text;
    bool mark;
    std::string bytes;
    bool exact;
    size_t firstBad;
  } cases[] = {
      {"UTF-16BE", {'A'}, true, std::string("\xfe\xff\0A", 4), true, 0},
      {"UTF-16LE", {'A'}, true, std::string("\xff\xfe" "A\0", 4), true, 0},
      {"UTF-16LE", {0x1F600}, false, std::string("\x3d\xd8\x00\xde", 4), true, 0},
      {"UCS-2LE", {'a', 0x1F600}, false, std::string("a\0\xfd\xff", 4), false, 1},
      {"UTF-16LE", {0x110000}, false, "\xfd\xff", false, 0},
      {"utf-8", {'a'}, true, "\xef\xbb\xbf" "a", true, 0},
      {"UTF8", {'a'}, true, "a", true, 0},           // the mark goes with "utf-8" only
      {"ISO-8859-1", {'a'}, true, "a", true, 0},
      {"ISO-8859-1", {'a', 0x20AC, 0x20AC}, false, "a??", false, 1},
      {"UTF-8", {'a', 0xD800}, false, "a?", false, 1},
  };
  for (const auto& c : cases) {
    Vorn::byteEx out;
    size_t bad = 99;
    EXPECT_EQ(c.exact, Named(c.name).Encode(Wide(c.text), c.mark, out, &bad)) << c.name;
    EXPECT_EQ(c.bytes, Str(out)) << c.name;
    if (!c.exact) {
      EXPECT_EQ(c.firstBad, bad) << c.name;
    }
  }
}

// The second call finds 'a' first and leaves the text as it is; an empty text stays empty without
// error.
TEST(Encoding, OnlyALeadingMarkIsDropped) {
  Vorn::wstringEx t = Wide({0xFEFF, 'a', 0xFEFF});
  Kov::Encoding::DropMark(t);
  EXPECT_EQ(std::vector<uint32_t>({'a', 0xFEFF}), Units(t));
  Kov::Encoding::DropMark(t);
  EXPECT_EQ(std::vector<uint32_t>({'a', 0xFEFF}), Units(t));
  Vorn::wstringEx empty;
  Kov::Encoding::DropMark(empty);
  EXPECT_TRUE(empty.empty());
}

// CP65001 counts as UTF-8 but "ISO-10646/UTF8/" does not. IsUtf16Name reports byte order and pair
// use through optional out-pointers: cp1201 is big-endian with pairs, ucs-2 little-endian without.
// The UTF-32 call passes none.
TEST(Encoding, NamesAndFamilies) {
  EXPECT_TRUE(Named("utf-8").IsUtf8());
  EXPECT_TRUE(Named("CP65001").IsUtf8());
  EXPECT_FALSE(Named("ISO-10646/UTF8/").IsUtf8());
  EXPECT_FALSE(Named("UTF-16LE").IsUtf8());
  EXPECT_TRUE(Named("utf-8").SameAs(Named("UTF-8")));
  EXPECT_FALSE(Named("UTF-8").SameAs(Named("ISO-8859-1")));
  bool be = false, pairs = false;
  EXPECT_TRUE(Kov::Encoding::IsUtf16Name("cp1201", &be, &pairs));
  EXPECT_TRUE(be);
  EXPECT_TRUE(pairs);
  EXPECT_TRUE(Kov::Encoding::IsUtf16Name("ucs-2", &be, &pairs));
  EXPECT_FALSE(be);
  EXPECT_FALSE(pairs);
  EXPECT_FALSE(Kov::Encoding::IsUtf16Name("UTF-32"));
  Kov::Encoding e = Kov::Encoding::SystemDefault();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(e.SetName("NO-SUCH-CHARSET"));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("unsupported text encoding"));
}

// --- settings ------------------------------------------------------------------

struct Parsed {
  // go is what ParseSettings returned; rc is the exit code it left, read only when go is false.
  bool go;
  int rc;
  Kov::Settings s;
};

// args is a by-value copy, so the argv pointers into its buffers stay valid through the call. Both
// streams are captured and then read back only to discard help and error text; each capture must
// be collected before the next one starts.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kov");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.go = Kov::ParseSettings(static_cast<int>(args.size()), argv.data(), p.s, p.rc);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return p;
}

// Cases pin which switch wins. "-f:a" then "-f:b" keeps a, and "-t:x" before "-tl:Y" keeps x, yet
// "-r:a" then "-f:b" ends plain with b. Classes such as [:nl:] expand only in regex mode:
// "-tu:[:tb:]b" gives a tab and B.
TEST(Settings, FindAndReplacementSwitches) {
  const struct {
    std::vector<std::string> args;
    Kov::FindMode mode;
    const wchar_t* find;
    const wchar_t* repl;
  } cases[] = {
      {{"-r:a", "-f:b", "-t:c"}, Kov::kFindPlain, L"b", L"c"},
      {{"-FIC=abc", "-T=x"}, Kov::kFindPlainNoCase, L"abc", L"x"},
      {{"-f:a=b", "-t:X"}, Kov::kFindPlain, L"a=b", L"X"},
      {{"-t:x", "-tl:Y", "-f:a"}, Kov::kFindPlain, L"a", L"x"},
      {{"-f:a", "-f:b", "-t:c"}, Kov::kFindPlain, L"a", L"c"},
      {{"-f:[:nl:]", "-t:[:tb:]"}, Kov::kFindPlain, L"[:nl:]", L"[:tb:]"},
      {{"-r:[:nl:]", "-tu:[:tb:]b"}, Kov::kFindRegEx, L"\n", L"\tB"},
      {{"-rnnlic:a", "-tl:AB"}, Kov::kFindRegEx, L"a", L"ab"},
      {{"-any"}, Kov::kFindAny, L"", L""},
      {{"-any", "-t:"}, Kov::kFindAny, L"", L""},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    ASSERT_TRUE(p.go) << c.args[0];
    EXPECT_EQ(c.mode, p.s.mode) << c.args[0];
    EXPECT_EQ(Vorn::wstringEx(c.find), p.s.find) << c.args[0];
    EXPECT_EQ(Vorn::wstringEx(c.repl), p.s.replacement) << c.args[0];
  }
  // The letters after -r set regexNoCase and regexWholeText together. With -any, hasReplacement is
  // true only when a -t switch is given, even an empty one.
  Parsed p = Parse({"-rnnlic:a", "-t:b"});
  EXPECT_TRUE(p.s.regexNoCase && p.s.regexWholeText);
  EXPECT_FALSE(Parse({"-any"}).s.hasReplacement);
  EXPECT_TRUE(Parse({"-any", "-t:"}).s.hasReplacement);
}

// Each of these switches sets its own flag, and a pattern leaves stdio off.
TEST(Settings, ModesAndEncodings) {
  Parsed p = Parse({"a.txt", "-f:a", "-t:b", "-noexp", "-s", "-frc", "-trc", "-unisign",
                    "-errstop", "-stdout"});
  ASSERT_TRUE(p.go);
  EXPECT_TRUE(p.s.noExpand && p.s.recursive && p.s.reportFile && p.s.reportTotal && p.s.bom &&
              p.s.errStop && p.s.toStdout);
  EXPECT_FALSE(p.s.stdio);
  EXPECT_EQ(std::vector<Vorn::stringEx>({"a.txt"}), p.s.patterns);
  EXPECT_FALSE(Parse({"a.txt", "-f:a", "-t:b"}).s.noExpand);
  EXPECT_TRUE(Parse({"-f:a", "-t:b"}).s.stdio);        // no pattern: the standard streams
  EXPECT_TRUE(Parse({"a.txt", "-f:a", "-t:b", "-stdio"}).s.stdio);

  // Spaces around the -encin name are trimmed. Naming only a wide input encoding makes the output
  // wide as well.
  p = Parse({"-f:a", "-t:b", "-encin: GBK ", "-encout:ucs-2be", "-force"});
  ASSERT_TRUE(p.go);
  EXPECT_EQ(Vorn::stringEx("GBK"), p.s.in.Name());
  EXPECT_FALSE(p.s.in.Wide());
  EXPECT_TRUE(p.s.out.Wide());
  p = Parse({"-f:a", "-t:b", "-encin:utf-16"});
  EXPECT_TRUE(p.s.in.Wide() && p.s.out.Wide());
}

// ParseSettings returns false with rc 0 after a listing, 1 for help or a missing or empty switch,
// and -1 for refusals. Converting UTF-8 to ISO-8859-1 is refused unless -force is given, as the
// last check shows.
TEST(Settings, EndsBeforeTheRun) {
  const struct {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"-listenc", "-f:a", "-t:b"}, 0},
      {{"-listcmp"}, 0},
      {{"-f:a"}, 1},                                       // no replacement
      {{"-f:", "-t:x"}, 1},                                // empty find text
      {{"a.txt"}, 1},                                      // no find switch
      {{"-H"}, 1},
      {{"-?", "-f:a", "-t:b"}, 1},
      {{"-encarg:utf-16le", "-h"}, -1},                    // the refusal comes first
      {{"-f:a", "-t:b", "-encin:UTF-8", "-encout:ISO-8859-1"}, -1},
      {{"-f:\xff", "-t:b"}, -1},                           // not text of the locale
      {{"-f:a", "-t:b", "-encin:NO-SUCH-CHARSET"}, -1},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_FALSE(p.go) << c.args[0];
    EXPECT_EQ(c.rc, p.rc) << c.args[0];
  }
  EXPECT_TRUE(Parse({"-f:a", "-t:b", "-encin:UTF-8", "-encout:ISO-8859-1", "-force"}).go);
}

// --- file lists ---------------------------------------------------------------

class FileList : public ::testing::Test {
 protected:
  // The tree has hidden files and folders, a name holding '*', a link to a file, a dangling link,
  // a link to a folder, a loop from sub/up back to w, and a fifo.
  void SetUp() override {
    char tmpl[] = "/tmp/kov_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // one level down, so that ".." lists a folder of our own, not /tmp
    base_ = tmpl;
    root_ = base_ + "/w";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    for (const char* d : {"/sub", "/dir", "/.hid"}) ASSERT_EQ(0, mkdir((root_ + d).c_str(), 0755));
    for (const char* f : {"/a.txt", "/b.txt", "/.h", "/sub/c.txt", "/.hid/d.txt", "/x*y"})
      Touch(root_ + f);
    ASSERT_EQ(0, symlink("sub/c.txt", (root_ + "/l.txt").c_str()));
    ASSERT_EQ(0, symlink("gone", (root_ + "/dang.txt").c_str()));
    ASSERT_EQ(0, symlink("sub", (root_ + "/lsub").c_str()));
    ASSERT_EQ(0, symlink("..", (root_ + "/sub/up").c_str()));   // a loop
    ASSERT_EQ(0, mkfifo((root_ + "/fifo").c_str(), 0644));
    cwd_.Open(root_.c_str(), false, false);
  }
  // rm -rf removes the links themselves without following them, so the loop in sub/up does not
  // stop the cleanup.
  void TearDown() override { (void)system(("rm -rf " + base_).c_str()); }
  // A failed ASSERT here returns only from Touch, so SetUp carries on with the tree incomplete.
  static void Touch(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  std::string base_, root_;
  Vorn::CDir cwd_;
};

// A pattern, looked up by its name or listed through the folders' descriptors,
// finds what the library's listing of its folder (or, with -s, its tree)
// finds in a tree of the caller's own, where every link is followed: the
// same paths in the same order, each file once, each with its folder.
TEST_F(FileList, PatternsFindWhatTheListingFinds) {
  // The patterns cover backslash separators, wildcards, dots, trailing slashes, missing names, and
  // "/a.txt", which becomes absolute under root_ on the next line.
  const std::string patterns[] = {
      "a.txt",   "./a.txt", "sub/c.txt", "sub/../b.txt", "sub\\c.txt", "l.txt",
      "dang.txt", "fifo",   ".h",        ".hid/d.txt",   "dir",        "sub/",
      "missing", "sub/none", "x*y",      "a?txt",        "*.txt",      "/a.txt",
      "./",      ".",       "..",        "sub/.",        "*",          "sub",
  };
  // Each pattern runs under all four combinations of -s and -errstop, built fresh into an empty
  // list.
  for (bool recursive : {false, true}) {
    for (bool errStop : {false, true}) {
      Kov::Settings s;
      s.errStop = errStop;
      s.recursive = recursive;
      for (std::string p : patterns) {
        if (p == "/a.txt") p = root_ + p;
        const std::string what = p + (recursive ? " -s" : "") + (errStop ? " -errstop" : "");
        Kov::FileList list;
        const bool any = Kov::FilesOfPattern(s, cwd_, p.c_str(), list);
        std::vector<Vorn::stringEx> got, all, want;
        // Each file's folder index must be in range, and that folder's path followed by the file's
        // name must rebuild its path.
        for (const auto& f : list.files) {
          got.push_back(f.path);
          ASSERT_LT(f.folder, list.folders.size()) << what;
          EXPECT_EQ(list.folders[f.folder].path + f.name, f.path) << what;
        }
        Vorn::stringEx pat(p.c_str());
        cwd_.GetAllFiles(all, pat, recursive, !errStop, false);
        // Files already reached by device and inode are skipped, so c.txt seen through l.txt, lsub
        // or the up loop counts once. A file stat cannot reach, such as dang.txt, is kept every
        // time.
        std::set<std::pair<dev_t, ino_t>> seen;
        for (const auto& f : all) {
          struct stat st;
          if (stat(f.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
          want.push_back(f);
        }
        EXPECT_EQ(want, got) << what;
        // The returned flag must be true exactly when the reference listing found something.
        EXPECT_EQ(!want.empty(), any) << what;
      }
    }
  }
}

// A pattern whose folder does not exist throws Vorn::dirExp and leaves the list with no files.
TEST_F(FileList, AMissingFolderFailsAsTheListingDoes) {
  Kov::Settings s;
  Kov::FileList got;
  EXPECT_THROW(Kov::FilesOfPattern(s, cwd_, "nodir/a.txt", got), Vorn::dirExp);
  EXPECT_TRUE(got.files.empty());
}

}  // namespace
