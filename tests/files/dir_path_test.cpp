// CDir path algebra, working/home/system directories, path status.
#include "files_helpers.h"

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

std::string Num(long v) { return std::to_string(v); }

// Runs with a chosen working directory and HOME, restoring both afterwards.
class PathEnv : public vnft::TempDirKeepEnv {
 protected:
  // Naming HOME lets the tests below set and unset it.
  PathEnv() : vnft::TempDirKeepEnv("HOME") {}
};

// ConvToFullPath works in place; this wrapper hands back the result as a std::string.
std::string Full(const char* in) {
  stringEx p(in);
  CDir::ConvToFullPath(p);
  return S(p);
}

TEST(PathAlgebra, Normalisation) {
  struct {
    const char* in;
    const char* norm;
    const char* dir;
    const char* trimmed;
  } cases[] = {
      {"a\\b", "a/b", "a/b/", "a/b"},
      {"/usr//local///", "/usr//local/", "/usr//local/", "/usr//local"},
      {"//", "/", "/", ""},
      {"", "", "", ""},
      {"/a", "/a", "/a/", "/a"},
      {"/a/b//", "/a/b/", "/a/b/", "/a/b"},
      {"\\\\x\\\\", "//x/", "//x/", "//x"},
  };
  for (auto& c : cases) {
    // NormalizePath turns backslashes into "/" and cuts a trailing run to one "/", but keeps inner
    // doubles such as "//local". NormalizeDirPath adds a final "/" when one is missing.
    EXPECT_EQ(S(CDir::NormalizePath(c.in)), c.norm) << c.in;
    EXPECT_EQ(S(CDir::NormalizeDirPath(c.in)), c.dir) << c.in;
    stringEx t(c.in);
    // TrimPathSep drops every trailing separator, so "//" becomes "".
    CDir::TrimPathSep(t);
    EXPECT_EQ(S(t), c.trimmed) << c.in;
  }
  // A leading backslash counts as a separator.
  EXPECT_TRUE(CDir::IsAbsolutePath("\\tmp"));
  // An empty path is neither absolute nor relative.
  EXPECT_FALSE(CDir::IsAbsolutePath(""));
  EXPECT_FALSE(CDir::IsRelativePath(""));
  EXPECT_TRUE(CDir::IsRelativePath("a/b"));
  EXPECT_EQ(S(CDir::GetPathSep()), "/");
  EXPECT_EQ(CDir::GetPathSepChar(), '/');
}

TEST(PathAlgebra, FullPathOfAbsolutePaths) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c/./d/", "/a/c/d/"}, {"/a/b/..", "/a"}, {"/..", "/"},  {"/../..", "/"},
      {"/../x", "/x"},               {"//srv/share", "/srv/share"},    {"/", "/"},
      {"\\a\\.\\b\\\\", "/a/b/"},    {"/a/.../b", "/a/.../b"},
  };
  // "." and ".." are folded and never climb above the root ("/../.." gives "/"). A leading "//"
  // collapses, a trailing "/" is kept, and "..." is an ordinary name.
  for (auto& c : cases) EXPECT_EQ(Full(c.in), c.out) << c.in;

  auto r = CatchExp<dirExp>([] { Full(""); });
  EXPECT_EQ(r.code, 2);
  // An empty path fails with code 2 instead of resolving to the working directory.
  EXPECT_EQ(r.msg, "CDir::ConvToFullPath - nothing to convert");
}

TEST_F(PathEnv, FullPathAgainstWorkingDirectoryAndHome) {
  ASSERT_EQ(mkdir(Path("u").c_str(), 0755), 0);
  // SetPwd changes the process working directory; GetPwd returns it with a trailing "/".
  CDir::SetPwd(Path("u").c_str());
  EXPECT_EQ(S(CDir::GetPwd()), dir_ + "/u/");
  setenv("HOME", "/home/me", 1);
  const std::string cwd = dir_ + "/u";
  struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"x", cwd + "/x"},       {"./x", cwd + "/x"},      {".", cwd},
      {"./", cwd + "/"},       {"../x", dir_ + "/x"},    {"~", cwd + "/~"},
      {".//x", cwd + "/x"},    {"~/doc/", "/home/me/doc/"}, {"~/", "/home/me/"},
      {"~me/x", cwd + "/~me/x"}, {"./~/x", cwd + "/~/x"}, {"~\\y", "/home/me/y"},
  };
  // Relative inputs are joined to cwd. Only a leading "~" followed by "/" or a backslash is
  // replaced by HOME, so "~", "~me/x" and "./~/x" keep "~" as a name, while "~\\y" gives
  // "/home/me/y".
  for (auto& c : cases) EXPECT_EQ(Full(c.in), c.out) << c.in;

  // An empty HOME and an unset HOME are expected to behave the same.
  for (const char* home : std::vector<const char*>{"", nullptr}) {
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    // Without a usable HOME, "~/" expands to "/", but GetHomeDir falls back to the working
    // directory.
    EXPECT_EQ(Full("~/x"), "/x");
    EXPECT_EQ(S(CDir::ExpandHome()), "/");
    EXPECT_EQ(S(CDir::GetHomeDir()), cwd + "/");
  }
  setenv("HOME", "/home/u//", 1);
  // The doubled trailing separators of HOME are cut to one.
  EXPECT_EQ(S(CDir::GetHomeDir()), "/home/u/");
  setenv("HOME", "rel", 1);
  EXPECT_EQ(Full("~/x"), "/rel/x");  // a relative HOME is anchored at the root
}

TEST(PathAlgebra, RelativeAndCommonPaths) {
  CDir d;
  // The base is set directly, without Open, so no folder has to exist; it must end in "/" like a
  // bound path.
  d.m_strPath = "/a/b/";
  struct {
    const char* in;
    const char* rel;
  } cases[] = {
      {"/a/b/", ""},        {"/a/b/c", "c"},        {"/a/b/c/d", "c/d"},
      {"x/y", "x/y"},       {"", ""},               {"/a/c/d", "../c/d"},
      {"/x", "../../x"},    {"/a/b", ""},           {"/a", "../"},
      {"/a/b/./c/../e", "e"}, {"/a/bc", "../bc"},
  };
  for (auto& c : cases) {
    stringEx p(c.in);
    // Relative and empty inputs come back unchanged. The base itself, with or without its final
    // "/", becomes "". "/a/bc" is not inside "/a/b/", so it climbs one level. Inputs are folded
    // first, so "/a/b/./c/../e" gives "e".
    d.ConvToRelativePath(p);
    EXPECT_EQ(S(p), c.rel) << c.in;
  }
  stringEx alias("/a/b/z");
  d.MakeRelativePath(alias);
  EXPECT_EQ(S(alias), "z");

  EXPECT_EQ(S(d.GetCommonPath("/a/c/d")), "/a/");
  EXPECT_EQ(S(d.GetCommonPath("/a/b/c/d")), "/a/b/");
  // The argument "/a" lies above the base and comes back as given, without a trailing "/".
  EXPECT_EQ(S(d.GetCommonPath("/a")), "/a");
  // Paths sharing only the root give "/".
  EXPECT_EQ(S(d.GetCommonPath("/x/y")), "/");
  EXPECT_EQ(S(CDir::GetCommonPath("/a/b/c", "/a/b/d")), "/a/b/");
  EXPECT_EQ(CatchExp<dirExp>([&] { d.GetCommonPath(""); }).code, 2);

  CDir unbound;
  stringEx p("/q/r");
  unbound.ConvToRelativePath(p);
  // An unbound object leaves the path as it was.
  EXPECT_EQ(S(p), "/q/r");
}

TEST(PathAlgebra, Relations) {
  CDir a, b, c, none;
  a.m_strPath = "/a/";
  b.m_strPath = "/a/b/";
  c.m_strPath = "/a/";
  // These relations compare the bound strings. Equal paths are within each other but not strictly,
  // and an empty binding contains every path, itself included.
  EXPECT_TRUE(a.IsSameDir(c));
  EXPECT_FALSE(a.IsOtherDir(c));
  EXPECT_TRUE(a.IsOtherDir(b));
  EXPECT_TRUE(b.IsWithin(a) && b.IsStrictlyWithin(a));
  EXPECT_TRUE(a.IsWithin(c) && !a.IsStrictlyWithin(c));
  EXPECT_TRUE(a.Contains(b) && a.StrictlyContains(b) && !b.Contains(a));
  EXPECT_TRUE(none.Contains(a) && none.Contains(none));
}

TEST_F(PathEnv, FileExtensions) {
  ASSERT_EQ(mkdir(Path("dir.d").c_str(), 0755), 0);
  struct {
    std::string in;
    bool ext;
  } cases[] = {{"a.txt", true},      {"/tmp/a.tar.gz", true}, {".profile", true},
               {"a", false},         {"a.", false},           {"a.b.", false},
               {"dir.d/", false},    {Path("dir.d"), false},  {"x.y/z", false}};
  // "a." and "a.b." end in a dot, so they have no extension. In "x.y/z" the dot is in the folder
  // part, and a directory such as "dir.d" has no name part at all.
  for (auto& c : cases) EXPECT_EQ(CDir::HasFileExt(c.in.c_str()), c.ext) << c.in;
  auto r = CatchExp<dirExp>([] { CDir::HasFileExt(""); });
  EXPECT_EQ(r.code, 2);
  // An empty path fails in GetPathFilename with code 2.
  EXPECT_EQ(r.msg, "CDir::GetPathFilename - nothing to match");
}

TEST_F(PathEnv, WorkingDirectoryChangesAndFailures) {
  Put("file", "x");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  CDir::SetPwd(dir_.c_str());
  // A relative argument is taken from the current working directory, which is dir_ after the
  // previous call.
  CDir::SetPwd("sub");
  EXPECT_EQ(S(CDir::GetPwd()), dir_ + "/sub/");

  struct {
    std::string dir;
    int err;
    const char* text;
  } cases[] = {{"", ENOENT, "path does not exists"},
               {Path("file"), ENOTDIR, "a component of the pathname is not a directory"}};
  for (auto& c : cases) {
    auto r = CatchExp<dirExp>([&] { CDir::SetPwd(c.dir.c_str()); });
    EXPECT_EQ(r.code, 13);
    EXPECT_EQ(r.msg, "CDir::SetPwd - failed set current working dir\n"
                     "  dir to set = " + c.dir + "\n"
                     "  error code = " + Num(c.err) + "\n"
                     "  error desc = " + c.text);
  }
  EXPECT_EQ(S(CDir::GetPwd()), dir_ + "/sub/");

  ASSERT_EQ(chdir("/"), 0);
  // At the root, GetPwd gives "/" with no doubled separator.
  EXPECT_EQ(S(CDir::GetPwd()), "/");
  EXPECT_EQ(S(CDir::GetSysConfDir()), "/etc/");

  // A removed working directory.
  ASSERT_EQ(chdir(Path("sub").c_str()), 0);
  ASSERT_EQ(rmdir(Path("sub").c_str()), 0);
  auto r = CatchExp<dirExp>([] { CDir::GetPwd(); });
  // Once the working directory is removed, GetPwd fails with code 12; only the start of the
  // message is checked.
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.msg.rfind("CDir::GetPwd - ", 0), 0u) << r.msg;
  unsetenv("HOME");
  // With HOME unset and no working directory, GetHomeDir falls back to "./".
  EXPECT_EQ(S(CDir::GetHomeDir()), "./");
}

// ---- path status and attributes ----------------------------------------------------------

TEST_F(PathEnv, StatusTests) {
  Put("f644", "x");
  Put("f744", "x");
  ASSERT_EQ(chmod(Path("f644").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Path("f744").c_str(), 0744), 0);
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("d").c_str(), Path("ld").c_str()), 0);
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  // This is the same path as Path("d") with each "/" replaced by a backslash.
  std::string back = Path("d");
  for (char& ch : back)
    if (ch == '/') ch = '\\';
  struct {
    std::string p;
    bool file, dir, exec;
  } cases[] = {
      {"", false, false, false},           {Path("f644"), true, false, false},
      {Path("f744"), true, false, true},   {Path("d"), false, true, true},
      {Path("d") + "/", false, true, true}, {back, false, true, true},
      {Path("ld"), false, true, true},     {Path("dangling"), false, false, false},
      {Path("missing"), false, false, false}, {"/dev/null", true, false, false},
  };
  for (auto& c : cases) {
    // IsFile is also true for /dev/null, so it is not limited to regular files. A folder with mode
    // 0755 counts as executable. The link to a folder counts as a folder, and the dangling link
    // counts as neither a file nor a folder.
    EXPECT_EQ(CDir::IsFile(c.p.c_str()), c.file) << c.p;
    EXPECT_EQ(CDir::IsDir(c.p.c_str()), c.dir) << c.p;
    EXPECT_EQ(CDir::IsExecutable(c.p.c_str()), c.exec) << c.p;
  }
}

TEST_F(PathEnv, Attributes) {
  Put("f", "x");
  ASSERT_EQ(chmod(Path("f").c_str(), 0644), 0);
  // The result holds the regular-file type bits (S_IFREG, 0x8000) together with the permission
  // bits.
  EXPECT_EQ(CDir::GetAttributes(Path("f").c_str()), 0x8000u | 0644u);
  // Adding the owner execute bit 0100 to 0644 gives 0744 and keeps the type bits.
  CDir::SetAttributes(Path("f").c_str(), CDir::GetAttributes(Path("f").c_str()) | 0100);
  EXPECT_EQ(CDir::GetAttributes(Path("f").c_str()), 0x8000u | 0744u);

  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  // The link is followed, so a dangling link fails with code 4. The message nests the stat failure
  // on a line starting with "@ ".
  auto r = CatchExp<dirExp>([&] { CDir::GetAttributes(Path("dangling").c_str()); });
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.msg, "CDir::GetAttributes - failed getting path attributes\n"
                   "@ PosixStat - failed retrive the status of giving path\n"
                   "  path       = " + Path("dangling") + "\n"
                   "  error code = " + Num(ENOENT) + "\n"
                   "  error desc = path does not exists");
  // An empty path fails with code 4 here, not code 2.
  EXPECT_EQ(CatchExp<dirExp>([] { CDir::GetAttributes(""); }).code, 4);

  // The message shows the path as passed in, backslash included.
  const std::string missing = dir_ + "\\missing";
  r = CatchExp<dirExp>([&] { CDir::SetAttributes(missing.c_str(), 0644); });
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.msg, "CDir::SetAttributes - failed set path attributes\n"
                   "  path       = " + missing + "\n"
                   "  error code = " + Num(ENOENT) + "\n"
                   "  error desc = path does not exists");
}

}  // namespace
