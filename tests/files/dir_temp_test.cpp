// Temporary folder, temporary names and extension cutting.
#include "files_helpers.h"

#include <regex>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "env/env.h"

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

// Sets TMPDIR for one test and puts the old value back.
class TmpDirEnv {
 public:
  // Records whether TMPDIR was set, keeping unset apart from empty, so the destructor can restore
  // exactly the earlier state.
  TmpDirEnv() {
    const char* v = getenv("TMPDIR");
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~TmpDirEnv() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  bool had_;
  std::string old_;
};

class TempNames : public vnft::TempDir {};

TEST_F(TempNames, TempDirChoice) {
  TmpDirEnv keep;
  setenv("TMPDIR", "/no/such/folder", 1);
  // The value is returned as set, even though the folder does not exist.
  EXPECT_EQ(S(CDir::GetTempDir()), "/no/such/folder");  // verbatim, no "/" added
  setenv("TMPDIR", "", 1);
  // Empty counts as unset; this machine has /tmp.
  EXPECT_EQ(S(CDir::GetTempDir()), "/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(S(CDir::GetTempDir()), "/tmp/");
}

TEST_F(TempNames, GeneratedPathsHaveTheFormAndAreFree) {
  TmpDirEnv keep;
  // Even though TMPDIR has no trailing "/", the generated path has exactly one separator before
  // the name.
  setenv("TMPDIR", dir_.c_str(), 1);  // no trailing "/"
  // The name is "vn", then a hexadecimal number of up to six digits with no leading zero, then
  // ".tmp".
  const std::regex form("vn(0|[1-9A-F][0-9A-F]{0,5})\\.tmp");
  for (int i = 0; i < 20; ++i) {
    const std::string p = S(CDir::GenTempFilePath());
    ASSERT_EQ(p.substr(0, dir_.size() + 1), dir_ + "/");
    EXPECT_TRUE(std::regex_match(p.substr(dir_.size() + 1), form)) << p;
    struct stat st;
    // Each generated path must not exist at all, not even as a dangling link.
    EXPECT_NE(lstat(p.c_str(), &st), 0);
  }
}

TEST_F(TempNames, ObjectNamesAndUnusableObjects) {
  CDir d;
  // A default-constructed CDir has no base folder, so it fails with code 1 and an empty base dir.
  auto c = CatchExp<dirExp>([&] { d.GenTempFileName(); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.msg,
            "CDir::GenTempFileName - invalid obj, or the base dir has been removed\n"
            "  base dir = ");
  ASSERT_EQ(mkdir(Path("b").c_str(), 0755), 0);
  d.Open(stringEx(Path("b").c_str()));
  const std::string name = S(d.GenTempFileName());
  EXPECT_EQ(name.substr(0, dir_.size() + 3), dir_ + "/b/");
  // Once its folder is removed, the object is unusable again, and the message names the folder
  // with a trailing "/".
  ASSERT_EQ(rmdir(Path("b").c_str()), 0);
  c = CatchExp<dirExp>([&] { d.GenTempFileName(); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.msg.substr(c.msg.find("base dir = ")), "base dir = " + dir_ + "/b/");
}

TEST_F(TempNames, WhatTakesAName) {
  Put("file", "");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/nonexistent/target", Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("todir").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool free;
  } cases[] = {{"none", true},     {"dir", true},     {"file", false},
               {"dangling", false}, {"todir", false}, {"fifo", false}};
  for (const Case& c : cases)
    EXPECT_EQ(IMPL::TempNameFree(stringEx(Path(c.name).c_str())), c.free) << c.name;
}

TEST_F(TempNames, CreateTempFileIsExclusive) {
  CSysFile f;
  const std::string p = S(CDir::CreateTempFile(f, stringEx(dir_.c_str())));
  EXPECT_EQ(p.substr(0, dir_.size() + 3), dir_ + "/vn");
  ASSERT_TRUE(f.IsOpen());
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(f.Write("abc", 3), 3u);
  f.Close();
  EXPECT_EQ(Get(p.substr(dir_.size() + 1)), "abc");

  CSysFile g;
  // A missing folder fails with code 25 and leaves g closed.
  auto c = CatchExp<dirExp>([&] { CDir::CreateTempFile(g, stringEx(Path("missing").c_str())); });
  EXPECT_EQ(c.code, 25);
  EXPECT_FALSE(g.IsOpen());
}

TEST_F(TempNames, ConcurrentCreatorsNeverShareAFile) {
  // Callers within one microsecond get one candidate name: the exclusive
  // open makes all but one of them move on to another name.
  const int kThreads = 4, kEach = 50;
  // One vector per thread, so the threads never write to shared storage while they run.
  std::vector<std::string> paths[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        CSysFile f;
        paths[t].push_back(S(CDir::CreateTempFile(f, stringEx(dir_.c_str()))));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : paths) all.insert(v.begin(), v.end());
  // As many distinct paths as creations means no two callers ever got the same file.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// The extension is cut from the last dot of the last component only. Backslashes become "/", and
// trailing slashes collapse to one. A path naming an existing folder keeps its dot and gains a
// "/".
TEST_F(TempNames, PathWithoutExt) {
  ASSERT_EQ(mkdir(Path("d.x").c_str(), 0755), 0);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b/file.tar.gz", "/a/b/file.tar"},
      {"/a/b.c/file", "/a/b.c/file"},
      {"/a/b/.profile", "/a/b/"},
      {".profile", ""},
      {"a\\b\\c.txt", "a/b/c"},
      {"/a/b/c.txt//", "/a/b/c.txt/"},
      {Path("d.x"), Path("d.x") + "/"},
      {Path("d.x") + "//", Path("d.x") + "/"},
      {"", ""},
      {"name", "name"},
  };
  for (const Case& c : cases) {
    stringEx p(c.in.c_str());
    CDir::GetPathWithoutExt(p);
    EXPECT_EQ(S(p), c.out) << c.in;
  }
}

}  // namespace
