// Directory objects (binding, making, removing) and path parts with the
// executable search.
#include "files_helpers.h"

#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

// Runs inside the temporary folder with its own PATH, restoring both.
class DirObject : public vnft::TempDirKeepEnv {
 protected:
  DirObject() : vnft::TempDirKeepEnv("PATH") {}
  void SetUp() override {
    // The base SetUp runs first so that dir_ exists before the chdir below.
    vnft::TempDirKeepEnv::SetUp();
    char buf[4096];
    // Changing into the folder makes bare names such as "sub", "file" and "missing" refer to it,
    // so every expected bound path can be built from here_.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The canonical form of the folder (its parents may be links).
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    // here_ ends in "/" because bound paths carry one trailing separator: Open(".") gives here_
    // itself, and Open("sub") gives here_ + "sub/".
    here_ = std::string(buf) + "/";
  }
  // lstat does not follow links, so a link counts as present even when what it names is gone; the
  // "alias" check in RemoveDirNeverRemovesThroughLinks relies on this.
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0;
  }
  std::string here_;
};

// ---- binding -------------------------------------------------------------------

TEST_F(DirObject, OpenBindsAbsoluteDirectoryPaths) {
  CDir d;
  d.Open(".");
  EXPECT_EQ(S(d.m_strPath), here_);
  d.Open("/");
  EXPECT_EQ(S(d.m_strPath), "/");
  ASSERT_EQ(mkdir("sub", 0755), 0);
  // "sub/../sub//" is folded: ".." cancels the first "sub", the doubled slash collapses, and one
  // trailing "/" is kept, giving here_ + "sub/".
  d.Open("sub/../sub//");
  EXPECT_EQ(S(d.m_strPath), here_ + "sub/");
  d.Open("gone", false, true);  // bound without a test
  // The result is absolute and ends in "/" even though nothing named "gone" exists.
  EXPECT_EQ(S(d.m_strPath), here_ + "gone/");
}

TEST_F(DirObject, OpenFailuresLeaveTheObjectUnbound) {
  CDir d;
  // The object is bound first, so the next check shows that a failed Open clears the earlier
  // binding rather than keeping it.
  d.Open(".");
  auto c = CatchExp<dirExp>([&] { d.Open(""); });
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.msg, "CDir::Open - nothing to open");
  EXPECT_TRUE(d.m_strPath.empty());

  d.Open(".");
  // A missing path gives code 3. The message shows the absolute target with its trailing "/" and
  // the working directory, each on its own line.
  c = CatchExp<dirExp>([&] { d.Open("missing/deeper"); });
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(c.msg, "CDir::Open - error open dir, not exist\n"
                   "  dir to open         = " + here_ + "missing/deeper/\n"
                   "  current working dir = " + here_ + "\n");
  EXPECT_TRUE(d.m_strPath.empty());
  // Without the create flag, Open makes no parent folder along the way.
  EXPECT_FALSE(Exists("missing"));

  Put("file", "x");  // a file is no directory to bind
  // A regular file fails with the same code as a missing path.
  EXPECT_EQ(CatchExp<dirExp>([&] { d.Open("file"); }).code, 3);
}

TEST_F(DirObject, OpenWithCreateMakesEveryLevel) {
  CDir d;
  // The second argument creates each missing level, so one call makes both "one" and "one/two".
  d.Open("one/two", true);
  EXPECT_EQ(S(d.m_strPath), here_ + "one/two/");
  struct stat st;
  ASSERT_EQ(stat(Path("one/two").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DirObject, SubDirectoriesAndCommonDirectory) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("a/b", 0755), 0);
  CDir d;
  d.Open(".");
  // The backslash is taken as a separator and becomes "/" in the bound path.
  CDir sub = d.OpenSubDir("a\\b");
  EXPECT_EQ(S(sub.m_strPath), here_ + "a/b/");
  // OpenSubDir returns a separate object, and d keeps its own binding.
  EXPECT_EQ(S(d.m_strPath), here_);  // unchanged
  EXPECT_EQ(S(d.OpenSubDir("/a").m_strPath), here_ + "a/");  // always below
  // A missing sub-folder fails with code 3, as Open does.
  EXPECT_EQ(CatchExp<dirExp>([&] { d.OpenSubDir("nope"); }).code, 3);

  // EnterSubDir rebinds d itself, unlike OpenSubDir.
  d.EnterSubDir("a");
  EXPECT_EQ(S(d.m_strPath), here_ + "a/");
  // The create flag makes both "c" and "c/d" below the current binding.
  d.EnterSubDir("c/d", true);
  EXPECT_EQ(S(d.m_strPath), here_ + "a/c/d/");

  // here_ + "a/b/" and here_ + "a/c/d" share the folders up to "a", so the common directory is
  // here_ + "a/".
  EXPECT_EQ(S(sub.GetCommonDir((here_ + "a/c/d").c_str()).m_strPath), here_ + "a/");

  CDir unbound;
  // An unbound object reports the same code and message as Open("").
  auto c = CatchExp<dirExp>([&] { unbound.OpenSubDir("a"); });
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.msg, "CDir::Open - nothing to open");

  // The object's own directory is checked again first.
  CDir gone;
  gone.Open("a/c/d");
  ASSERT_EQ(rmdir(Path("a/c/d").c_str()), 0);
  // Even with an empty sub-path, the removed folder is caught and named in the message; no copy is
  // returned.
  c = CatchExp<dirExp>([&] { gone.OpenSubDir(""); });
  EXPECT_EQ(c.code, 3);
  EXPECT_NE(c.msg.find(here_ + "a/c/d/"), std::string::npos);
}

// ---- making ----------------------------------------------------------------------

TEST_F(DirObject, MakeDir) {
  // Trailing separators are accepted, and the folder is made as "x".
  CDir::MakeDir("x//", false);
  EXPECT_TRUE(Exists("x"));
  CDir::MakeDir("x", false);  // exists: nothing

  // Without the recursive flag, a missing parent "p" fails with code 8. The message carries ENOENT
  // and a fixed description.
  auto c = CatchExp<dirExp>([] { CDir::MakeDir("p/q", false); });
  EXPECT_EQ(c.code, 8);
  EXPECT_EQ(c.msg, "CDir::MakeDir - failed making directory\n"
                   "  dir to create = p/q\n"
                   "  is recursive  = false\n"
                   "  error code    = " + std::to_string(ENOENT) + "\n"
                   "  error desc    = a component of the dir prefix specified by path does not name an existing directory");
  // With the recursive flag, "p" is made first and then "q".
  CDir::MakeDir("p/q", true);
  EXPECT_TRUE(Exists("p/q"));

  Put("f", "x");
  CDir::MakeDir("f", false);  // EEXIST counts as made
  // An empty name is rejected even when the recursive flag is set.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::MakeDir("", true); }).msg,
            "CDir::MakeDir - nothing to make");

  CDir obj;
  obj.Open("x");
  // A relative argument is resolved against the bound folder, so "r/s" is made under here_ + "x/".
  obj.MakeDirRel("r/s", true);
  EXPECT_TRUE(Exists("x/r/s"));
  // An absolute argument is used as given, so "abs" lands beside "x" and not inside it.
  obj.MakeDirRel((here_ + "abs").c_str(), false);
  EXPECT_TRUE(Exists("abs"));
}

// ---- removing --------------------------------------------------------------------

TEST_F(DirObject, RemoveDirFlags) {
  CDir::RemoveDir("missing", true, true);  // nothing, no error
  Put("file", "x");
  // Even with both flags set, a regular file is left in place.
  CDir::RemoveDir("file", true, true);
  EXPECT_TRUE(Exists("file"));

  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/sub", 0755), 0);
  Put("t/a", "1");
  Put("t/.b", "2");
  Put("t/sub/.c", "3");
  // With neither flag set, a folder that is not empty fails with code 9 and ENOTEMPTY.
  auto c = CatchExp<dirExp>([] { CDir::RemoveDir("t", false, false); });
  EXPECT_EQ(c.code, 9);
  // Only the start of the message is fixed here; the value after "dir to remove" is matched
  // loosely.
  EXPECT_EQ(c.msg.find("CDir::RemoveDir - failed remove specified directory\n"
                       "  dir to remove     = "), 0u) << c.msg;
  EXPECT_NE(c.msg.find("\n  remove sub dirs   = false\n"
                       "  remove sub files  = false\n"
                       "  error code        = " + std::to_string(ENOTEMPTY) + "\n"
                       "  error desc        = "), std::string::npos) << c.msg;
  EXPECT_NE(c.msg.find("not an empty directory"), std::string::npos);

  // Files go, the sub-directory stops the removal; the files stay removed.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::RemoveDir("t/", true, false); }).code, 9);
  // The files flag also removes dot-names such as ".b".
  EXPECT_FALSE(Exists("t/a"));
  EXPECT_FALSE(Exists("t/.b"));
  // ".c" stays because the sub-directory flag is off, so "sub" is never entered.
  EXPECT_TRUE(Exists("t/sub/.c"));

  Put("t/a", "1");
  // With both flags set, the whole tree goes, including hidden files inside "sub".
  CDir::RemoveDir("t", true, true);
  EXPECT_FALSE(Exists("t"));
  // An empty name gives code 2.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::RemoveDir("", true, true); }).code, 2);
}

// Links inside the tree are removed themselves; nothing they point to is.
TEST_F(DirObject, RemoveDirNeverRemovesThroughLinks) {
  ASSERT_EQ(mkdir("outside", 0755), 0);
  Put("outside/keep", "k");
  Put("keepfile", "f");
  ASSERT_EQ(mkdir("tree", 0755), 0);
  ASSERT_EQ(mkdir("tree/sub", 0755), 0);
  // There is a link to a folder one level down, a link to a file, and a dangling link; all three
  // must go without error.
  ASSERT_EQ(symlink((here_ + "outside").c_str(), Path("tree/sub/todir").c_str()), 0);
  ASSERT_EQ(symlink((here_ + "keepfile").c_str(), Path("tree/tofile").c_str()), 0);
  ASSERT_EQ(symlink("missing", Path("tree/dangling").c_str()), 0);
  CDir::RemoveDir("tree", true, true);
  EXPECT_FALSE(Exists("tree"));
  // The link targets outside the tree keep their contents.
  EXPECT_EQ(Get("outside/keep"), "k");
  EXPECT_EQ(Get("keepfile"), "f");

  // A link named as the directory to remove is left with what it names.
  ASSERT_EQ(symlink("outside", Path("alias").c_str()), 0);
  CDir::RemoveDir("alias", true, true);
  // Exists uses lstat, so this confirms that the link itself is still there.
  EXPECT_TRUE(Exists("alias"));
  EXPECT_EQ(Get("outside/keep"), "k");
}

// A folder the system will not look up by its path (longer than the path
// limit) is no "no folder": the removal fails rather than return with the
// folder still there.
TEST_F(DirObject, RemoveDirOfAPathTooLongToLookUpFails) {
  ASSERT_EQ(mkdir("deep", 0755), 0);
  // Names of 200 bytes keep each component short while the joined path grows past PATH_MAX.
  const std::string name(200, 'n');
  std::string path = "deep";
  // Each level is made and opened relative to a held descriptor, because calls taking the full
  // path would soon reject its length.
  int holder = open("deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Each pass adds 201 bytes. With PATH_MAX at 4096, "deep" plus 20 levels is 4024 bytes, and the
  // 21st level reaches 4225 and ends the loop.
  while (path.size() <= PATH_MAX) {
    ASSERT_EQ(mkdirat(holder, name.c_str(), 0755), 0);
    path += "/" + name;
    // The last folder is made but not opened, so holder stays on its parent for the check after
    // the call.
    if (path.size() > PATH_MAX) break;
    const int sub = openat(holder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(holder);
    ASSERT_GE(sub, 0);
    holder = sub;
  }
  bool threw = false;
  try {
    CDir::RemoveDir(path.c_str(), true, true);
  } catch (const dirExp& e) {
    threw = true;
    // If RemoveDir throws, the code must be 9.
    EXPECT_EQ(9u, e.m_nCode) << e.m_strMsg.c_str();
  }
  struct stat st;
  // The leaf is looked up through its parent's descriptor, since its full path is too long to use.
  const bool there = fstatat(holder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(holder);
  // The test passes if RemoveDir threw or if the leaf is really gone.
  EXPECT_TRUE(threw || !there) << "returned normally, the folder still there";
}

TEST_F(DirObject, RemoveDirOfRootRemovesNothing) {
  // With the sub-directory flag set, "/" is refused with code 2, the same code as an empty name,
  // before anything is removed.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::RemoveDir("/", true, false); }).code, 2);
  CDir::RemoveDir("/", false, false);  // rmdir of "" meets ENOENT
}

// ---- path parts ------------------------------------------------------------------

TEST_F(DirObject, PathParts) {
  // "folder" exists, so it is split as a directory: its directory part is "folder/" and its name
  // is empty, while a plain name such as "a.txt" gets "./".
  ASSERT_EQ(mkdir("folder", 0755), 0);
  struct {
    const char* in;
    const char* dir;
    const char* name;
    const char* ext;
    const char* base;
  } cases[] = {
      {"a.txt", "./", "a.txt", "txt", "a"},
      {"/x.tar.gz", "/", "x.tar.gz", "gz", "x.tar"},
      {"a//b", "a/", "b", "", "b"},
      {".profile", "./", ".profile", "profile", ""},
      {"name.", "./", "name.", "", "name"},
      {"/", "/", "", "", ""},
      {".", "./", "", "", ""},
      {"folder", "folder/", "", "", ""},
      {"dir\\sub\\f.c", "dir/sub/", "f.c", "c", "f"},
      {"p/q/", "p/q/", "", "", ""},
  };
  // Each accessor rewrites its argument in place, so each case needs four copies.
  for (auto& c : cases) {
    stringEx d(c.in), n(c.in), e(c.in), b(c.in);
    CDir::GetPathDir(d);
    CDir::GetPathFilename(n);
    // The extension is whatever follows the last dot, so ".profile" gives "profile" with an empty
    // base, and "name." gives an empty extension with base "name".
    CDir::GetFileExt(e);
    CDir::GetFileBaseName(b);
    EXPECT_EQ(S(d), c.dir) << c.in;
    EXPECT_EQ(S(n), c.name) << c.in;
    EXPECT_EQ(S(e), c.ext) << c.in;
    EXPECT_EQ(S(b), c.base) << c.in;
  }
  stringEx empty;
  EXPECT_EQ(CatchExp<dirExp>([&] { CDir::GetPathDir(empty); }).msg,
            "CDir::GetPathDir - nothing to match");
  // GetFileExt reports GetPathFilename's message, so the file-name step runs first.
  EXPECT_EQ(CatchExp<dirExp>([&] { CDir::GetFileExt(empty); }).msg,
            "CDir::GetPathFilename - nothing to match");
}

TEST_F(DirObject, FindInPath) {
  ASSERT_EQ(mkdir("one", 0755), 0);
  ASSERT_EQ(mkdir("two", 0755), 0);
  Put("two/tool", "#!");
  // Only the second PATH entry holds "tool", so the search goes past "one".
  setenv("PATH", (here_ + "one:" + here_ + "two").c_str(), 1);
  EXPECT_EQ(S(CDir::FindInPath("tool")), here_ + "two/tool");
  EXPECT_EQ(S(CDir::FindInPath("elsewhere/tool")), here_ + "two/tool");  // name only
  // A PATH in parentheses with spaces between entries is also split. Its entries stay relative,
  // and "two/" gets no second separator.
  setenv("PATH", "(one two/)", 1);
  EXPECT_EQ(S(CDir::FindInPath("tool")), "two/tool");

  Put("tool", "here");  // the working directory comes first
  // Once "tool" exists in the working directory, it wins over every PATH entry.
  EXPECT_EQ(S(CDir::FindInPath("tool")), "./tool");

  setenv("PATH", "(one two)", 1);
  auto c = CatchExp<dirExp>([] { CDir::FindInPath("nosuch"); });
  EXPECT_EQ(c.code, 7);
  // The name is shown twice, and PATH is shown without its parentheses.
  EXPECT_EQ(c.msg, "CDir::FindInPath - can't find file in path\n"
                   "  file name         = nosuch (nosuch)\n"
                   "  environment path  = one two");
  unsetenv("PATH");
  // An unset PATH also ends with code 7 rather than a different error.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::FindInPath("nosuch"); }).code, 7);
  // "one" is an existing folder, so its name part is empty, as "folder" is in PathParts, and there
  // is nothing to search for.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::FindInPath("one"); }).msg,
            "CDir::FindInPath - nothing to search");
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::FindInPath(""); }).msg,
            "CDir::GetPathFilename - nothing to match");
}

}  // namespace
