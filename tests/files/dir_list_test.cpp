// Directory enumeration and wildcard listings of files and sub-directories.
#include "strace_helpers.h"
#include "files_helpers.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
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

// ---- entries whose status is read ---------------------------------------------

// Every listing of one folder, not recursive, hidden names included.
enum class Call { kNextFile, kNextSubDir, kAllFiles, kAllSubDirs, kFilesRegEx, kSubDirsRegEx };
const struct CallRow {
  Call call;
  const char* name;
  bool dirs;
  int code;  // of its failure to read an entry's status
} kCalls[] = {
    {Call::kNextFile, "GetNextFile", false, 18},
    {Call::kNextSubDir, "GetNextSubDir", true, 18},
    {Call::kAllFiles, "GetAllFiles", false, 19},
    {Call::kAllSubDirs, "GetAllSubDirs", true, 20},
    {Call::kFilesRegEx, "GetAllFilesRegEx", false, 18},
    {Call::kSubDirsRegEx, "GetAllSubDirsRegEx", true, 18},
};

// The names the call lists in folder (ending with "/").
Names ListWith(Call call, const std::string& folder) {
  const stringEx dir(folder.c_str());
  std::vector<stringEx> list;
  CDirCookie cookie;
  stringEx name;
  CDir d;
  if (call != Call::kNextFile && call != Call::kNextSubDir) d.Open(dir, false, false);
  stringEx all("*");
  const stringEx any(".");
  switch (call) {
    case Call::kNextFile:
      while (CDir::GetNextFile(dir, cookie, name, true)) list.push_back(name);
      break;
    case Call::kNextSubDir:
      while (CDir::GetNextSubDir(dir, cookie, name, true, false)) list.push_back(name);
      break;
    case Call::kAllFiles:
      d.GetAllFiles(list, all, false, true, false);
      break;
    case Call::kAllSubDirs:
      d.GetAllSubDirs(list, all, false, true, false, false);
      break;
    case Call::kFilesRegEx:
      d.GetAllFilesRegEx(list, any, false, true, false, false, 1);
      break;
    case Call::kSubDirsRegEx:
      d.GetAllSubDirsRegEx(list, any, false, true, false, false, false, 1);
      break;
  }
  return Rel(list, folder);
}

// A folder whose path, with its final "/", is 3,937 bytes, made a folder
// at a time; an entry of 255 bytes in it has a path of 4,192 bytes, past
// PATH_MAX, which no call reaches by its path.
class DeepListing : public vnft::TempDir {
 protected:
  void SetUp() override {
    vnft::TempDir::SetUp();
    deep_ = dir_;
    at_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at_, 0);
    const size_t want = 3937 - 1;
    while (deep_.size() < want) {
      const size_t left = want - deep_.size() - 1;
      const std::string seg(left > 255 ? 200 : left, 'd');
      ASSERT_EQ(mkdirat(at_, seg.c_str(), 0755), 0);
      const int next = openat(at_, seg.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(next, 0);
      close(at_);
      at_ = next;
      deep_ += "/" + seg;
    }
    deep_ += "/";
    ASSERT_EQ(deep_.size(), 3937u);
  }
  void TearDown() override {
    if (at_ >= 0) close(at_);
    vnft::TempDir::TearDown();
  }
  void PutAt(const std::string& name) {
    const int fd = openat(at_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name.size();
    close(fd);
  }
  std::string deep_;
  int at_ = -1;
};

// Each listing reads an entry's status in the folder it lists, so a name
// that makes the entry's path longer than PATH_MAX is listed like any
// other: none of them passes over it and reports success.
TEST_F(DeepListing, EntriesPastPathMaxAreListed) {
  const std::string longFile(251, 'f'), longDir(255, 'D');
  const std::string file = longFile + ".txt";
  ASSERT_EQ(file.size(), 255u);
  ASSERT_EQ(deep_.size() + file.size(), 4192u);
  PutAt("short.txt");
  PutAt(file);
  ASSERT_EQ(mkdirat(at_, "sub", 0755), 0);
  ASSERT_EQ(mkdirat(at_, longDir.c_str(), 0755), 0);
  for (const CallRow& c : kCalls) {
    Names got;
    const auto e = CatchExp<dirExp>([&] { got = ListWith(c.call, deep_); });
    EXPECT_EQ(e.code, -1) << c.name << ": " << e.msg.substr(0, 300);
    const Names want = c.dirs ? Names{"sub", longDir} : Names{"short.txt", file};
    EXPECT_EQ(got.size(), 2u) << c.name;
    EXPECT_TRUE(got == want) << c.name << " listed " << got.size();
  }
}

// What cannot be queried is no entry: a link that leads nowhere (no
// target, a loop, a target below a file, one the caller cannot reach) is
// passed over by every listing, as the tree walk leaves it a link.
TEST_F(Listing, LinksThatLeadNowhereArePassedOver) {
  ASSERT_EQ(mkdir(Path("n").c_str(), 0755), 0);
  Put("n/short.txt", "s");
  ASSERT_EQ(mkdir(Path("n/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("missing", Path("n/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", Path("n/loop").c_str()), 0);
  ASSERT_EQ(symlink("short.txt/x", Path("n/notdir").c_str()), 0);
  // nor does one whose end the caller cannot reach: a name too long (root
  // too), a folder she may not search on its way (a user other than root)
  ASSERT_EQ(symlink(std::string(300, 'x').c_str(), Path("n/toolong").c_str()), 0);
  ASSERT_EQ(mkdir(Path("n/shut").c_str(), 0), 0);
  ASSERT_EQ(symlink("shut/f", Path("n/behind").c_str()), 0);
  for (const CallRow& c : kCalls) {
    Names got;
    const auto e = CatchExp<dirExp>([&] { got = ListWith(c.call, base_ + "n/"); });
    EXPECT_EQ(e.code, -1) << c.name << ": " << e.msg;
    EXPECT_EQ(got, c.dirs ? (Names{"shut", "sub"}) : Names{"short.txt"}) << c.name;
  }
  (void)chmod(Path("n/shut").c_str(), 0755);
}

// An entry removed between the read of the listing and its status is
// passed over too.
TEST_F(Listing, AnEntryRemovedMeanwhileIsPassedOver) {
  for (const bool dirs : {false, true}) {
    SCOPED_TRACE(dirs ? "GetNextSubDir" : "GetNextFile");
    const std::string n = dirs ? "rd" : "rf";
    ASSERT_EQ(mkdir(Path(n).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path(n + "/t").c_str(), 0755), 0);
    Put(n + "/f", "f");
    // links are queried whatever the listing's own type says
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(symlink(dirs ? "t" : "f", Path(n + "/l" + std::to_string(i)).c_str()), 0);
    const stringEx folder((base_ + n + "/").c_str());
    CDirCookie c;
    stringEx name;
    auto next = [&] {
      return dirs ? CDir::GetNextSubDir(folder, c, name, true, false)
                  : CDir::GetNextFile(folder, c, name, true);
    };
    Names got;
    ASSERT_TRUE(next());
    got.insert(S(name).substr(folder.size()));
    // the rest of the listing is read already: its links go now
    for (int i = 0; i < 8; ++i) {
      const std::string l = "l" + std::to_string(i);
      if (!got.count(l)) {
        ASSERT_EQ(unlink(Path(n + "/" + l).c_str()), 0);
      }
    }
    const auto e = CatchExp<dirExp>([&] {
      while (next()) got.insert(S(name).substr(folder.size()));
    });
    EXPECT_EQ(e.code, -1) << e.msg;
    for (const std::string& g : got)
      EXPECT_TRUE(g == (dirs ? "t" : "f") || access(Path(n + "/" + g).c_str(), F_OK) == 0)
          << "listed after its removal: " << g;
    EXPECT_TRUE(got.count(dirs ? "t" : "f"));
  }
}

// Run under strace by the test below, which fails the status reads of
// its entries.
TEST(ListingHelper, StatFault) {
  const char* dir = getenv("VN_LIST_DIR");
  const char* call = getenv("VN_LIST_CALL");
  const char* out = getenv("VN_LIST_OUT");
  if (!dir || !call || !out) GTEST_SKIP() << "a helper of the tests that fail a status read";
  alarm(60);
  int rc = 0;
  std::string msg;
  try {
    ListWith(kCalls[atoi(call)].call, dir);
  } catch (const dirExp& e) {
    rc = 50 + int(e.m_nCode);
    msg = S(e.m_strMsg);
  }
  std::ofstream(out) << msg;
  _exit(rc);
}

// A status that cannot be read for another reason (EIO here) fails the
// listing with the cause, where passing over the entry would report a
// listing without it as whole: the entry's own status (the first read) or
// its end's (the second, for a link), each named by its own cause.
TEST_F(Listing, AnEntryWhoseStatusCannotBeReadFailsTheListing) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  ASSERT_EQ(mkdir(Path("v").c_str(), 0755), 0);
  Put("v/short.txt", "s");
  ASSERT_EQ(mkdir(Path("v/sub").c_str(), 0755), 0);
  // Links, whose status every listing reads; they lead nowhere, each to
  // itself (which the fault hides), so that strace takes their paths as
  // they stand.
  ASSERT_EQ(symlink("vnfile", Path("v/vnfile").c_str()), 0);
  ASSERT_EQ(symlink("vndir", Path("v/vndir").c_str()), 0);
  const std::string folder = base_ + "v/", log = dir_ + ".log", out = dir_ + ".out";
  for (size_t i = 0; i < 2 * (sizeof kCalls / sizeof kCalls[0]); ++i) {
    const CallRow& c = kCalls[i / 2];
    const std::string when = i % 2 ? "2" : "1";
    SCOPED_TRACE(std::string(c.name) + ", read " + when);
    // the entries by their names in the folder and by their whole paths
    const pid_t pid = SpawnSelfUnderStrace(
        {"-P", "vnfile", "-P", "vndir", "-P", folder + "vnfile", "-P", folder + "vndir", "-e",
         "trace=stat,lstat,newfstatat,statx", "-e",
         "inject=stat,lstat,newfstatat,statx:error=EIO:when=" + when, "-o", log},
        "ListingHelper.StatFault",
        {"VN_LIST_DIR=" + folder, "VN_LIST_CALL=" + std::to_string(i / 2), "VN_LIST_OUT=" + out});
    ASSERT_GT(pid, 0);
    int st = -1, injected = 0;
    ASSERT_TRUE(WaitTracedRun(pid, log, st, injected));
    unlink(log.c_str());
    std::ifstream in(out);
    const std::string msg((std::istreambuf_iterator<char>(in)), {});
    unlink(out.c_str());
    EXPECT_EQ(1, injected);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(50 + c.code, WEXITSTATUS(st)) << "the listing did not fail: " << msg;
    EXPECT_NE(msg.find("failed read the status of an entry"), std::string::npos) << msg;
    EXPECT_TRUE(std::regex_search(msg, std::regex("\\n  error code *= 5\\n"))) << msg;
    EXPECT_TRUE(std::regex_search(msg, std::regex("\\n  error desc *= stream io error(\\n|$)")))
        << msg;
  }
}

}  // namespace
