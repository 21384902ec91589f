// Directory enumeration and wildcard listings of files and sub-directories.
#include "files_helpers.h"

#include <dirent.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

typedef std::multiset<std::string> Names;

// Entries of a listing relative to base (directory order is the file
// system's, so listings compare as sets).
Names Rel(const std::vector<stringEx>& list, const std::string& base) {
  Names out;
  for (auto& p : list) {
    std::string s = S(p);
    out.insert(s.compare(0, base.size(), base) == 0 ? s.substr(base.size()) : "!" + s);
  }
  return out;
}

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// a.txt, é.txt, B.TXT, .h.txt, s/c.txt, s/t/d.txt, .hid/e.txt and a pipe.
class Listing : public vnft::TempDir {
 protected:
  void SetUp() override {
    vnft::TempDir::SetUp();
    Put("a.txt", "a");
    Put("\xc3\xa9.txt", "e");
    Put("B.TXT", "b");
    Put(".h.txt", "h");
    ASSERT_EQ(mkdir(Path("s").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("s/t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path(".hid").c_str(), 0755), 0);
    Put("s/c.txt", "c");
    Put("s/t/d.txt", "d");
    Put(".hid/e.txt", "e");
    ASSERT_EQ(mkfifo(Path("s/pipe").c_str(), 0644), 0);
    base_ = dir_ + "/";
    dir.Open(dir_.c_str(), false, false);
  }
  Names Files(const char* pattern, bool recursive, bool hidden) {
    std::vector<stringEx> out;
    stringEx pat(pattern);
    uint32_t n = dir.GetAllFiles(out, pat, recursive, hidden, false);
    EXPECT_EQ(n, out.size());
    return Rel(out, base_);
  }
  Names SubDirs(const char* pattern, bool recursive, bool hidden, bool dots) {
    std::vector<stringEx> out;
    stringEx pat(pattern);
    uint32_t n = dir.GetAllSubDirs(out, pat, recursive, hidden, dots, false);
    EXPECT_EQ(n, out.size());
    return Rel(out, base_);
  }
  std::string base_;
  CDir dir;
};

// ---- enumeration steps ----------------------------------------------------------

TEST_F(Listing, StepsClassifyWithLinksFollowed) {
  ASSERT_EQ(symlink("a.txt", Path("s/tofile").c_str()), 0);
  ASSERT_EQ(symlink("t", Path("s/todir").c_str()), 0);
  ASSERT_EQ(symlink("missing", Path("s/dangling").c_str()), 0);
  ASSERT_EQ(mkdir(Path("s/.cache").c_str(), 0755), 0);
  stringEx sdir((base_ + "s/").c_str());
  auto files = [&](bool hidden) {
    Names out;
    CDirCookie c;
    stringEx name;
    while (CDir::GetNextFile(sdir, c, name, hidden)) out.insert(S(name).substr(sdir.size()));
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_TRUE(name.empty());
    return out;
  };
  auto dirs = [&](bool hidden, bool dots) {
    Names out;
    CDirCookie c;
    stringEx name;
    while (CDir::GetNextSubDir(sdir, c, name, hidden, dots)) out.insert(S(name).substr(sdir.size()));
    return out;
  };
  EXPECT_EQ(files(false), (Names{"c.txt", "pipe"}));  // dangling link: neither; tofile -> a.txt missing here
  EXPECT_EQ(dirs(false, false), (Names{"t", "todir"}));
  EXPECT_EQ(dirs(true, false), (Names{".cache", "t", "todir"}));
  EXPECT_EQ(dirs(false, true), (Names{".", "..", "t", "todir"}));
  Put("s/a.txt", "x");  // now the file link resolves
  EXPECT_EQ(files(false), (Names{"a.txt", "c.txt", "pipe", "tofile"}));
}

TEST_F(Listing, StepsOnEmptyMissingAndRestartedPasses) {
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
  stringEx empty((base_ + "empty/").c_str());
  CDirCookie c;
  stringEx name("x");
  EXPECT_FALSE(CDir::GetNextFile(empty, c, name, true));
  EXPECT_TRUE(name.empty());
  Names dots;
  while (CDir::GetNextSubDir(empty, c, name, true, true)) dots.insert(S(name));
  EXPECT_EQ(dots, (Names{base_ + "empty/.", base_ + "empty/.."}));

  stringEx missing((base_ + "nope/").c_str());
  EXPECT_FALSE(CDir::GetNextFile(missing, c, name, true));
  EXPECT_TRUE(c.IsEmpty());

  // After false a new pass starts; the CDir form reads the same directory.
  CDir s;
  s.Open((base_ + "s").c_str());
  ASSERT_TRUE(CDir::GetNextFile(s, c, name, false));
  std::string first = S(name);
  while (CDir::GetNextFile(s, c, name, false)) {
  }
  ASSERT_TRUE(CDir::GetNextFile(s, c, name, false));
  EXPECT_EQ(S(name), first);
}

TEST_F(Listing, CookieCopiesShareOneStreamClosedByTheLast) {
  const int before = OpenFds();
  {
    CDirCookie c;
    stringEx name;
    ASSERT_TRUE(CDir::GetNextFile(dir, c, name, false));
    EXPECT_EQ(OpenFds(), before + 1);
    CDirCookie copy(c);
    c.Release();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(OpenFds(), before + 1);  // the copy still holds it
    CDirCookie other;
    other = copy;
    copy.Release();
    EXPECT_EQ(OpenFds(), before + 1);
  }  // the last holder leaves mid-pass
  EXPECT_EQ(OpenFds(), before);
}

// ---- file listings --------------------------------------------------------------

TEST_F(Listing, WildcardsMatchWholeNamesCaseSensitively) {
  EXPECT_EQ(Files("?.txt", false, false), (Names{"a.txt"}));  // "é" is two bytes
  EXPECT_EQ(Files("??.txt", false, false), (Names{"\xc3\xa9.txt"}));
  EXPECT_EQ(Files("*.txt", false, false), (Names{"a.txt", "\xc3\xa9.txt"}));
  EXPECT_EQ(Files("*.TXT", false, false), (Names{"B.TXT"}));
  EXPECT_EQ(Files("*.txt", true, false), (Names{"a.txt", "\xc3\xa9.txt", "s/c.txt", "s/t/d.txt"}));
  EXPECT_EQ(Files("*", false, false), (Names{"a.txt", "\xc3\xa9.txt", "B.TXT"}));  // no folders
  EXPECT_EQ(Files("a*t", false, false), (Names{"a.txt"}));
  EXPECT_EQ(Files("a", false, false), Names{});
}

TEST_F(Listing, HiddenNamesOnlyWhenAsked) {
  EXPECT_EQ(Files("*.txt", true, true), (Names{"a.txt", "\xc3\xa9.txt", ".h.txt", "s/c.txt",
                                               "s/t/d.txt", ".hid/e.txt"}));
  EXPECT_EQ(Files("e.txt", true, false), Names{});
}

TEST_F(Listing, AppendsAndCountsWholeList) {
  std::vector<stringEx> out;
  stringEx pat("*.txt");
  EXPECT_EQ(dir.GetAllFiles(out, pat, false, false, false), 2u);
  EXPECT_EQ(dir.GetAllFiles(out, pat, false, false, false), 4u);
  EXPECT_EQ(Rel(out, base_), (Names{"a.txt", "a.txt", "\xc3\xa9.txt", "\xc3\xa9.txt"}));

  stringEx empty;
  out.clear();
  dir.GetAllFiles(out, empty, false, false, false);
  EXPECT_EQ(S(empty), "*");
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(Listing, DirectoryPartOfThePattern) {
  const Names sFiles{"s/c.txt", "s/pipe"};
  struct {
    const char* pattern;
    bool recursive;
    Names want;
  } cases[] = {
      {"s", false, sFiles},
      {"s/", false, sFiles},
      {"s\\", false, sFiles},
      {"s/*.txt", false, {"s/c.txt"}},
      {"s/*.txt", true, {"s/c.txt", "s/t/d.txt"}},
      {"./a.txt", false, {"a.txt"}},
      {".", false, {"a.txt", "\xc3\xa9.txt", "B.TXT"}},
      {"./", false, {"a.txt", "\xc3\xa9.txt", "B.TXT"}},
      {"s/t/../*.txt", false, {"s/c.txt"}},
  };
  for (auto& c : cases) EXPECT_EQ(Files(c.pattern, c.recursive, false), c.want) << c.pattern;

  std::string abs = base_ + "s/t/*";
  EXPECT_EQ(Files(abs.c_str(), false, false), (Names{"s/t/d.txt"}));
}

TEST_F(Listing, MissingDirectoryPartFailsAndAppendsNothing) {
  std::vector<stringEx> out;
  for (const char* p : {"nope/*.txt", "*/c.txt", "?/c.txt"}) {
    stringEx pat(p);
    auto c = CatchExp<dirExp>([&] { dir.GetAllFiles(out, pat, true, false, false); });
    EXPECT_EQ(c.code, 3) << p;
    EXPECT_NE(c.msg.find("CDir::Open - error open dir, not exist"), std::string::npos) << c.msg;
  }
  EXPECT_TRUE(out.empty());
}

// The name part is tested against the listed directory, not the process's
// working directory.
TEST_F(Listing, DirectoryPatternResolvedAgainstTheObject) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  Names got = Files("s", false, false);
  Names gotT = Files("s/t", false, false);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(got, (Names{"s/c.txt", "s/pipe"}));
  EXPECT_EQ(gotT, (Names{"s/t/d.txt"}));
}

TEST_F(Listing, LinkCycleListsEachFileOnce) {
  ASSERT_EQ(symlink(".", Path("loop").c_str()), 0);
  ASSERT_EQ(symlink("..", Path("s/t/up").c_str()), 0);
  EXPECT_EQ(Files("*.txt", true, false), (Names{"a.txt", "\xc3\xa9.txt", "s/c.txt", "s/t/d.txt"}));
  EXPECT_EQ(SubDirs("*", true, false, false), (Names{"s", "s/t"}));
}

TEST_F(Listing, LinkToADirectoryIsWalkedLikeOne) {
  ASSERT_EQ(symlink("s/t", Path("alias").c_str()), 0);
  EXPECT_EQ(Files("d.txt", true, false), (Names{"s/t/d.txt", "alias/d.txt"}));
}

TEST_F(Listing, RecursiveListingIsPreOrder) {
  std::vector<stringEx> out;
  stringEx pat("*.txt");
  dir.GetAllFiles(out, pat, true, false, false);
  std::vector<std::string> order;
  for (auto& p : out) order.push_back(S(p).substr(base_.size()));
  auto pos = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("a.txt"), pos("s/c.txt"));
  EXPECT_LT(pos("s/c.txt"), pos("s/t/d.txt"));
}

TEST_F(Listing, RootListsLikeAnyDirectory) {
  CDir root;
  root.Open("/");
  std::vector<stringEx> out;
  stringEx pat("*");
  root.GetAllSubDirs(out, pat, false, false, false, false);
  EXPECT_NE(std::find(out.begin(), out.end(), stringEx("/tmp")), out.end());
}

TEST_F(Listing, UnboundObject) {
  CDir unbound;
  std::vector<stringEx> out;
  out.push_back(stringEx("kept"));
  stringEx pat;
  auto c = CatchExp<dirExp>([&] { unbound.GetAllFiles(out, pat, false, false, false); });
  EXPECT_EQ(c.code, 19);
  EXPECT_EQ(c.msg, "CDir::GetAllFiles - failed find files\n  base dir = \n@ CDir::Open - nothing to open");
  pat = stringEx();
  EXPECT_EQ(unbound.GetAllSubDirs(out, pat, true, true, true, false), 1u);
}

// ---- sub-directory listings -------------------------------------------------------

TEST_F(Listing, SubDirectories) {
  EXPECT_EQ(SubDirs("*", false, false, false), (Names{"s"}));
  EXPECT_EQ(SubDirs("*", true, false, false), (Names{"s", "s/t"}));
  EXPECT_EQ(SubDirs("*", true, true, false), (Names{"s", "s/t", ".hid"}));
  EXPECT_EQ(SubDirs("t", true, false, false), (Names{"s/t"}));  // descends through non-matches
  EXPECT_EQ(SubDirs("*", true, false, true),
            (Names{"s", "s/t", ".", "..", "s/.", "s/..", "s/t/.", "s/t/.."}));
  EXPECT_EQ(SubDirs("s/*", false, false, false), (Names{"s/t"}));
}

}  // namespace
