// Listings by regular expression.
#include "files_helpers.h"

#include <limits.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class RegexList : public vnft::TempDir {
 protected:
  void SetUp() override {
    vnft::TempDir::SetUp();
    // The tree has files a.txt, b.log, data.txt, readme and .h.txt at the top, txt/c.txt,
    // txt/deep/d.txt, match/x and .hid/e.txt, so the hidden flag decides whether ".hid" is used.
    for (const char* d : {"txt", "match", "txt/deep", ".hid"})
      ASSERT_EQ(mkdir(Path(d).c_str(), 0755), 0);
    for (const char* f : {"a.txt", "b.log", "data.txt", "readme", "txt/c.txt", "txt/deep/d.txt",
                          "match/x", ".hid/e.txt", ".h.txt"})
      Put(f, "");
    dir.Open(stringEx(dir_.c_str()));
  }
  // Names relative to the fixture, sorted.
  std::vector<std::string> Rel(const std::vector<stringEx>& v, size_t from = 0) const {
    std::vector<std::string> r;
    // The prefix dir_ plus its "/" is dropped, and the result is sorted, so the comparisons do not
    // depend on listing order.
    for (size_t i = from; i < v.size(); ++i) r.push_back(S(v[i]).substr(dir_.size() + 1));
    std::sort(r.begin(), r.end());
    return r;
  }
  typedef std::vector<std::string> L;
  CDir dir;
};

TEST_F(RegexList, FilePatternsSearchTheNameOnly) {
  struct Case {
    const char* pattern;
    bool recursive;
    bool hidden;
    int32_t cs;
    L expected;
  } cases[] = {
      {"txt$", false, false, 1, {"a.txt", "data.txt"}},
      {"a", false, false, 1, {"a.txt", "data.txt", "readme"}},
      {"^a", false, false, 1, {"a.txt"}},
      {"README", false, false, 1, {}},
      {"README", false, false, 0, {"readme"}},
      {"^x$", true, false, 1, {"match/x"}},  // the directory name takes no part
      {"txt$", true, false, 1, {"a.txt", "data.txt", "txt/c.txt", "txt/deep/d.txt"}},
      {"txt$", true, true, 1,
       {".h.txt", ".hid/e.txt", "a.txt", "data.txt", "txt/c.txt", "txt/deep/d.txt"}},
      {"match", true, false, 1, {}},
      {"(", true, false, 1, {}},  // does not compile: nothing found, no error
  };
  for (const Case& c : cases) {
    std::vector<stringEx> out;
    // The flags are: recursive, hidden, translated escapes, passing failures on, and
    // case-sensitive. The pattern searches anywhere in the name, so "a" matches "readme", and
    // "match" finds nothing because folder names are not tested.
    uint32_t n = dir.GetAllFilesRegEx(out, c.pattern, c.recursive, c.hidden, false, false, c.cs);
    EXPECT_EQ(Rel(out), c.expected) << c.pattern;
    // The returned count equals the number of entries this call appended.
    EXPECT_EQ(n, out.size()) << c.pattern;
  }
}

TEST_F(RegexList, FilesOfADirectoryComeBeforeTheTreeBelowIt) {
  std::vector<stringEx> out;
  dir.GetAllFilesRegEx(out, "txt$", true, false, false, false, 1);
  // The top-level files take the first two slots, then txt/c.txt comes before the folder below it.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(S(out[2]), dir_ + "/txt/c.txt");
  EXPECT_EQ(S(out[3]), dir_ + "/txt/deep/d.txt");
}

TEST_F(RegexList, AppendsWithoutClearingAndCountsOwnCall) {
  std::vector<stringEx> out;
  EXPECT_EQ(dir.GetAllFilesRegEx(out, "^a", false, false, false, false, 1), 1u);
  // The second call appends one more entry and returns 1, not the vector's size of 2.
  EXPECT_EQ(dir.GetAllFilesRegEx(out, "^a", false, false, false, false, 1), 1u);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(S(out[0]), S(out[1]));
}

TEST_F(RegexList, TranslatedEscapes) {
  Put("f1", "");
  std::vector<stringEx> out;
  // With the translate flag set, "\\d" matches the digit in "f1".
  dir.GetAllFilesRegEx(out, "^f\\d$", false, false, true, false, 1);
  EXPECT_EQ(Rel(out), L({"f1"}));
}

TEST_F(RegexList, HandleForms) {
  RegExHandle h = stringEx::RegExCompile("txt$", false, true, kRegExtended, false);
  ASSERT_TRUE(h.get());
  std::vector<stringEx> out;
  // The handle forms take no case flag; they find the same four files as the string form with
  // "txt$".
  EXPECT_EQ(dir.GetAllFilesRegEx(out, h, true, false, false), 4u);
  out.clear();
  RegExHandle hd = stringEx::RegExCompile("^(txt|deep)$", false, true, kRegExtended, false);
  // Only "txt" and "txt/deep" match; "match" does not.
  EXPECT_EQ(dir.GetAllSubDirsRegEx(out, hd, true, false, false, false), 2u);
  EXPECT_EQ(Rel(out), L({"txt", "txt/deep"}));

  RegExHandle none;
  // A default handle holds no compiled pattern and fails with code 2. The sub-directory form names
  // _GetAllSubDirsRegEx in its message.
  auto c = CatchExp<dirExp>([&] { dir.GetAllFilesRegEx(out, none, true, false, false); });
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.msg, "CDir::GetAllFilesRegEx - invalid regex handle");
  c = CatchExp<dirExp>([&] { dir.GetAllSubDirsRegEx(out, none, true, false, false, false); });
  EXPECT_EQ(c.msg, "CDir::_GetAllSubDirsRegEx - invalid regex handle");
}

TEST_F(RegexList, EmptyPatterns) {
  std::vector<stringEx> out;
  auto c = CatchExp<dirExp>([&] { dir.GetAllFilesRegEx(out, "", true, false, false, false, 1); });
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.msg, "CDir::GetAllFilesRegEx - nothing to find");
  c = CatchExp<dirExp>(
      [&] { dir.GetAllSubDirsRegEx(out, "", true, false, false, false, false, 1); });
  EXPECT_EQ(c.msg, "CDir::_GetAllSubDirsRegEx - nothing to find");
}

TEST_F(RegexList, SubDirsPreOrderAndDots) {
  std::vector<stringEx> out;
  // "[a-z]" matches every visible folder; ".hid" is skipped only because the hidden flag is off.
  dir.GetAllSubDirsRegEx(out, "[a-z]", true, false, false, false, false, 1);
  ASSERT_EQ(Rel(out), L({"match", "txt", "txt/deep"}));
  // txt is immediately followed by what lies below it.
  auto it = std::find_if(out.begin(), out.end(),
                         [&](const stringEx& s) { return S(s) == dir_ + "/txt"; });
  ASSERT_NE(it + 1, out.end());
  EXPECT_EQ(S(*(it + 1)), dir_ + "/txt/deep");

  out.clear();
  // The third flag lists "." and "..". That is 2 entries for each of 4 folders (the top, match,
  // txt and txt/deep; ".hid" stays hidden), giving 8.
  uint32_t n = dir.GetAllSubDirsRegEx(out, "^\\.+$", true, false, true, false, false, 1);
  // "." and ".." of the top, of match, of txt and of txt/deep; no loop.
  EXPECT_EQ(n, 8u);
  for (const stringEx& p : out) {
    const std::string s = S(p);
    EXPECT_TRUE(s.substr(s.size() - 2) == "/." || s.substr(s.size() - 3) == "/..") << s;
  }
}

TEST_F(RegexList, UnboundOrRemovedDirectoryListsNothing) {
  std::vector<stringEx> out;
  CDir unbound;
  // An unbound object lists nothing and throws nothing.
  EXPECT_EQ(unbound.GetAllFilesRegEx(out, "x", true, false, false, false, 1), 0u);
  CDir gone;
  ASSERT_EQ(mkdir(Path("gone").c_str(), 0755), 0);
  gone.Open(stringEx(Path("gone").c_str()));
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  // A folder removed after binding also yields 0.
  EXPECT_EQ(gone.GetAllSubDirsRegEx(out, "x", true, false, false, false, false, 1), 0u);
  EXPECT_TRUE(out.empty());
}

TEST_F(RegexList, LinkCycleIsListedButNotEnteredAgain) {
  // "up" names the fixture folder, so following it would loop.
  ASSERT_EQ(symlink("..", Path("txt/up").c_str()), 0);
  std::vector<stringEx> out;
  uint32_t n = dir.GetAllSubDirsRegEx(out, "[a-z]", true, false, false, false, false, 1);
  EXPECT_EQ(Rel(out), L({"match", "txt", "txt/deep", "txt/up"}));
  // "up" matches and is counted, but it is not entered, so there are still four files and no
  // duplicates.
  EXPECT_EQ(n, 4u);
  out.clear();
  dir.GetAllFilesRegEx(out, "txt$", true, false, false, false, 1);
  EXPECT_EQ(out.size(), 4u);
}

TEST_F(RegexList, SubDirectoryThatCannotBeBoundFollowsTheFlag) {
  // A directory whose path is one byte short of the system's limit is
  // yielded by the step, but binding it (with its final "/") fails.
  std::string p = Path("deepx");
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  while (p.size() + 1 + 255 < PATH_MAX - 1) {
    p += "/" + std::string(255, 'd');
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << strerror(errno);
  }
  // The last component fills the path to exactly PATH_MAX - 1 bytes; the extra 1 is for the "/"
  // that joins it.
  p += "/" + std::string(PATH_MAX - 1 - p.size() - 1, 'e');
  ASSERT_EQ(p.size(), static_cast<size_t>(PATH_MAX - 1));
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << strerror(errno);

  std::vector<stringEx> out;
  // Without the flag that passes failures on, binding the long folder stops the walk with code 3.
  auto c = CatchExp<dirExp>([&] { dir.GetAllFilesRegEx(out, "txt$", true, false, false, false, 1); });
  EXPECT_EQ(c.code, 3);
  out.clear();
  // With that flag, CatchExp reports code -1 and the four matching files are still collected.
  c = CatchExp<dirExp>([&] { dir.GetAllFilesRegEx(out, "txt$", true, false, false, true, 1); });
  EXPECT_EQ(c.code, -1);
  EXPECT_EQ(Rel(out), L({"a.txt", "data.txt", "txt/c.txt", "txt/deep/d.txt"}));

  out.clear();
  c = CatchExp<dirExp>(
      [&] { dir.GetAllSubDirsRegEx(out, "^(txt|deep|e+)$", true, false, false, false, false, 1); });
  EXPECT_EQ(c.code, 3);
  out.clear();
  c = CatchExp<dirExp>(
      [&] { dir.GetAllSubDirsRegEx(out, "^(txt|deep|e+)$", true, false, false, false, true, 1); });
  // The three are txt, txt/deep and the final "e" folder; the long "d" folders and "deepx" do not
  // match.
  EXPECT_EQ(c.code, -1);
  // The unbindable one is still listed: its name passed before the descent.
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
