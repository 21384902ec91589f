// Member forms relative to a directory object.
#include "files_helpers.h"

#include <string>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class RelForms : public vnft::TempDir {
 protected:
  void SetUp() override {
    vnft::TempDir::SetUp();
    ASSERT_EQ(mkdir(Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("data/in").c_str(), 0755), 0);
    // The object is bound to "data", so relative forms resolve below it.
    dir.Open(stringEx(Path("data").c_str()));
  }
  CDir dir;
};

TEST_F(RelForms, ResolvePathCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/a//b", "/a//b"},  // absolute: untouched, not even folded
      {"a//b/", dir_ + "/data/a/b/"},
      {"in/a.txt", dir_ + "/data/in/a.txt"},
      {"../x", dir_ + "/x"},
      {"./b", dir_ + "/data/b"},
  };
  for (const Case& c : cases) {
    stringEx p(c.in.c_str());
    // An empty path stays empty. A relative one is joined to the bound folder and folded, so
    // "a//b/" becomes ".../data/a/b/", "../x" leaves "data", and the trailing "/" is kept.
    dir.ResolvePath(p);
    EXPECT_EQ(S(p), c.out) << c.in;
  }
}

TEST_F(RelForms, UnboundObjectResolvesAgainstWorkingDir) {
  CDir unbound;
  stringEx p("x/y");
  unbound.ResolvePath(p);
  // An unbound object resolves against GetPwd, which already ends in "/".
  EXPECT_EQ(S(p), S(CDir::GetPwd()) + "x/y");
}

TEST_F(RelForms, ReadWriteAndAttributesResolve) {
  Put("data/in/a.txt", "alpha");
  Put("x", "beside");
  stringEx s;
  dir.ReadFileRel("in/a.txt", s);
  EXPECT_EQ(S(s), "alpha");
  dir.ReadFileRel("../x", s);
  EXPECT_EQ(S(s), "beside");
  dir.ReadFileRel(stringEx(Path("x").c_str()), s);  // absolute passes through
  EXPECT_EQ(S(s), "beside");

  dir.WriteFileRel("./b", stringEx("bee"));
  EXPECT_EQ(Get("data/b"), "bee");
  // The fourth argument appends, so "!" follows "bee".
  dir.WriteFileRel("./b", stringEx("!"), false, true);
  EXPECT_EQ(Get("data/b"), "bee!");

  dir.SetAttributesRel("b", 0640);
  EXPECT_EQ(dir.GetAttributesRel("b"), CDir::GetAttributes(stringEx(Path("data/b").c_str())));
  // The relative form agrees with the absolute GetAttributes and keeps the 0640 permissions.
  EXPECT_EQ(dir.GetAttributesRel("b") & 0777u, 0640u);
}

TEST_F(RelForms, FileAndDirMovesResolveBothPaths) {
  Put("data/f", "1");
  dir.DuplicateFileRel("f", "g", false, false);
  EXPECT_EQ(Get("data/g"), "1");
  // TransferFileRel moves the file, so the source reads as "<missing>" afterwards.
  dir.TransferFileRel("g", "in/h", false);
  EXPECT_EQ(Get("data/in/h"), "1");
  EXPECT_EQ(Get("data/g"), "<missing>");
  dir.RemoveFileRel("in/h");
  EXPECT_EQ(Get("data/in/h"), "<missing>");

  // The folder is renamed, so "in" no longer exists.
  dir.TransferDirRel("in", "new");
  EXPECT_TRUE(CDir::IsDir(stringEx(Path("data/new").c_str())));
  EXPECT_FALSE(CDir::IsDir(stringEx(Path("data/in").c_str())));
  dir.DuplicateDirRel("new", "copy", true, true, true, false);
  EXPECT_TRUE(CDir::IsDir(stringEx(Path("data/copy").c_str())));
  // With both flags set, the copied tree is removed in full.
  dir.RemoveDirRel("copy", true, true);
  EXPECT_FALSE(CDir::IsDir(stringEx(Path("data/copy").c_str())));
}

TEST_F(RelForms, IgnoreErrorFormsPassFailuresOnlyWhenAsked) {
  // An unbound object in a removed working directory cannot resolve.
  Put("data/f", "1");
  CDir unbound;
  std::string old = S(CDir::GetPwd());
  ASSERT_EQ(mkdir(Path("gone").c_str(), 0755), 0);
  ASSERT_EQ(chdir(Path("gone").c_str()), 0);
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  auto c = CatchExp<dirExp>([&] { unbound.RemoveFileRel("f", false); });
  // An unbound object resolves through GetPwd, so the removed working directory gives GetPwd's
  // code 12.
  EXPECT_EQ(c.code, 12);
  c = CatchExp<dirExp>([&] { unbound.RemoveFileRel("f", true); });
  // With the flag set, the same failure gives code -1 from CatchExp.
  EXPECT_EQ(c.code, -1);
  c = CatchExp<dirExp>([&] { unbound.TransferFileRel("f", "g", true, false); });
  EXPECT_EQ(c.code, -1);
  ASSERT_EQ(chdir(old.c_str()), 0);
  // No call touched data/f.
  EXPECT_EQ(Get("data/f"), "1");
}

TEST_F(RelForms, Predicates) {
  Put("data/f", "1");
  EXPECT_TRUE(dir.IsFileRel("f"));
  // An empty name and a folder are not files.
  EXPECT_FALSE(dir.IsFileRel(""));
  EXPECT_FALSE(dir.IsFileRel("in"));
  EXPECT_FALSE(dir.IsFileRel("missing"));
  EXPECT_TRUE(dir.IsDirRel("in"));
  // A trailing backslash is accepted as a separator.
  EXPECT_TRUE(dir.IsDirRel("in\\"));
  EXPECT_FALSE(dir.IsDirRel("f"));
  EXPECT_FALSE(dir.IsDirRel(""));
  // An absolute argument is appended: /base//in is /base/in.
  EXPECT_FALSE(dir.IsDirRel(stringEx(Path("data/in").c_str())));
  CDir unbound;
  // An unbound object resolves "." and ".." against the working directory.
  EXPECT_TRUE(unbound.IsDirRel("."));
  EXPECT_TRUE(unbound.IsDirRel(".."));
  ASSERT_EQ(rmdir(Path("data/in").c_str()), 0);
  // The check goes to disk each time, so a removed folder is seen at once.
  EXPECT_FALSE(dir.IsDirRel("in"));
}

TEST_F(RelForms, OpenPathDir) {
  Put("data/in/a.txt", "");
  CDir d;
  // For a file, the object binds its folder; for a folder, it binds the folder itself.
  d.OpenPathDir(stringEx(Path("data/in/a.txt").c_str()));
  EXPECT_EQ(S(d.m_strPath), dir_ + "/data/in/");
  d.OpenPathDir(stringEx(Path("data/in").c_str()));
  EXPECT_EQ(S(d.m_strPath), dir_ + "/data/in/");
  EXPECT_EQ(CatchExp<dirExp>([&] { d.OpenPathDir(""); }).code, 2);
  auto c = CatchExp<dirExp>([&] { d.OpenPathDir(stringEx(Path("no/such/dir/file").c_str())); });
  EXPECT_EQ(c.code, 3);
  // A failed OpenPathDir leaves the object unbound.
  EXPECT_TRUE(d.m_strPath.empty());
}

}  // namespace
