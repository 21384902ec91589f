// Hard links, symbolic links and launcher scripts.
#include "strace_helpers.h"
#include "files_helpers.h"

#include <string>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class Links : public vnft::TempDir {
 protected:
  // P gives the path of a name under the temporary folder as a stringEx.
  stringEx P(const std::string& rel) const { return stringEx(Path(rel).c_str()); }
  // Runs the script with arguments and returns what it printed.
  std::string Run(const std::string& script, const std::string& args) const {
    // The script path is single-quoted, but args go to the shell as they are, so the shell splits
    // them; stderr is merged into the output.
    std::string cmd = "'" + Path(script) + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
};

TEST_F(Links, NothingToMake) {
  // An empty new path fails with code 23 for symbolic links and code 24 for hard links.
  auto c = CatchExp<dirExp>([&] { CDir::MakeSymbolicLink("", "t", "a", "", ""); });
  EXPECT_EQ(c.code, 23);
  EXPECT_EQ(c.msg, "CDir::MakeSymbolicLink - nothing to make");
  c = CatchExp<dirExp>([&] { CDir::MakeHardLink("", "t"); });
  EXPECT_EQ(c.code, 24);
  EXPECT_EQ(c.msg, "CDir::MakeHardLink - nothing to make");
}

TEST_F(Links, PlainSymbolicLink) {
  Put("target", "T");
  // With no arguments and no work folder, a real symbolic link is made and the description is
  // dropped.
  CDir::MakeSymbolicLink(P("ln"), "target", "", "ignored description", "");
  char buf[64] = {0};
  ASSERT_GT(readlink(Path("ln").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "target");  // relative, kept as it is
  EXPECT_EQ(Get("ln"), "T");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  CDir::MakeSymbolicLink(P("sub\\ln2"), "a\\b", "", "", "");  // backslashes become "/"
  memset(buf, 0, sizeof buf);
  ASSERT_GT(readlink(Path("sub/ln2").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "a/b");

  // An existing new path fails with EEXIST, and the message lists both paths and the error's text.
  auto c = CatchExp<dirExp>([&] { CDir::MakeSymbolicLink(P("ln"), "other", "", "", ""); });
  EXPECT_EQ(c.code, 23);
  EXPECT_EQ(c.msg, "CDir::MakeSymbolicLink - failed create symbolic link\n"
                   "  old path     = other\n"
                   "  new path     = " + Path("ln") + "\n"
                   "  error number = " + std::to_string(EEXIST) + "\n"
                   "  error desc   = shortcut file already exists");
}

TEST_F(Links, LauncherScriptText) {
  // Any arguments make a shell script instead: each description line becomes a "# " line, the
  // target is single-quoted and followed by the arguments and "$@".
  CDir::MakeSymbolicLink(P("s1"), "/bin/echo", "-n", "line one\nline two", "");
  EXPECT_EQ(Get("s1"), "#!/bin/sh\n# line one\n# line two\n'/bin/echo' -n \"$@\"\n");
  CDir::MakeSymbolicLink(P("s2"), "/bin/pwd", "", "", "C:\\x");
  // An empty description still writes "# ", and a work folder adds a cd line with backslashes made
  // into "/"; empty arguments leave two spaces before "$@".
  EXPECT_EQ(Get("s2"), "#!/bin/sh\n# \ncd 'C:/x'\n'/bin/pwd'  \"$@\"\n");
  CDir::MakeSymbolicLink(P("s3"), "t", "", "ends\n", "w");
  // The trailing newline of the description yields a further empty "# " line.
  EXPECT_EQ(Get("s3"), "#!/bin/sh\n# ends\n# \ncd 'w'\n't'  \"$@\"\n");
}

TEST_F(Links, LauncherRunsWithFixedAndOwnArguments) {
  ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  CDir::MakeSymbolicLink(P("echo"), "/bin/echo", "fixed", "", P("work"));
  // The fixed arguments come first; 'a b' reaches the script as one argument, which "$@" passes on
  // to echo.
  EXPECT_EQ(Run("echo", "'a b' c"), "fixed a b c\n");
  CDir::MakeSymbolicLink(P("where"), "/bin/pwd", "", "", P("work"));
  // pwd prints the work folder, which shows the script ran its cd.
  EXPECT_EQ(Run("where", ""), Path("work") + "\n");
  struct stat st;
  ASSERT_EQ(stat(Path("where").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0755u);  // executable, writable by the owner only
}

TEST_F(Links, TargetAndFolderTextIsNeverRunAsCommands) {
  // Quotes, "$(...)" and backquotes in the paths stay part of the names.
  const std::string odd = "we\"ird $(echo X) `echo Y` $HOME it's";
  ASSERT_EQ(mkdir(Path(odd).c_str(), 0755), 0);
  CDir::MakeSymbolicLink(P("go"), "/bin/pwd", "", "", P(odd));
  // The output is the literal path, so nothing in the folder name was expanded or run by the
  // shell.
  EXPECT_EQ(Run("go", ""), Path(odd) + "\n");
}

TEST_F(Links, ScriptReplacesFileButNotThroughALink) {
  Put("existing", "old contents");
  chmod(Path("existing").c_str(), 0600);
  // An existing regular file of mode 0600 is overwritten by the script.
  CDir::MakeSymbolicLink(P("existing"), "/bin/true", "x", "", "");
  EXPECT_EQ(Get("existing").substr(0, 9), "#!/bin/sh");
  Put("victim", "keep");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("via").c_str()), 0);
  // "via" is a symbolic link to "victim"; the script replaces the link itself and leaves the file
  // it pointed to as it was.
  CDir::MakeSymbolicLink(P("via"), "/bin/true", "x", "", "");
  EXPECT_EQ(Get("victim"), "keep");
  struct stat st;
  ASSERT_EQ(lstat(Path("via").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat(Path("victim").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777u, 0755u);
  // A file of two names: the script takes the path's name, the file under
  // the other name keeps its bytes and mode.
  Put("precious", "keep");
  ASSERT_EQ(chmod(Path("precious").c_str(), 0600), 0);
  ASSERT_EQ(link(Path("precious").c_str(), Path("named").c_str()), 0);
  // "named" and "precious" share an inode; the script gets a new inode under "named", so
  // "precious" keeps its bytes and 0600 mode.
  CDir::MakeSymbolicLink(P("named"), "/bin/true", "x", "", "");
  EXPECT_EQ(Get("named").substr(0, 9), "#!/bin/sh");
  EXPECT_EQ(Get("precious"), "keep");
  ASSERT_EQ(stat(Path("precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
  ASSERT_EQ(stat(Path("named").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0755u);
}

TEST_F(Links, ScriptFailureWrapsTheCause) {
  auto c = CatchExp<dirExp>(
      [&] { CDir::MakeSymbolicLink(P("no/dir/s"), "/bin/true", "a", "", "w"); });
  EXPECT_EQ(c.code, 23);
  // Only the part before "@ ", where the wrapped cause begins, is compared.
  EXPECT_EQ(c.msg.substr(0, c.msg.find("@ ")),
            "CDir::MakeSymbolicLink - failed create shell script\n"
            "  old path     = /bin/true\n"
            "  new path     = " + Path("no/dir/s") + "\n"
            "  arguments    = a\n"
            "  work folder  = w\n");
}

// Run under strace by the test below, whose fault it reports by its exit.
TEST(LinksHelper, OneScript) {
  // Only the spawning test below sets this variable, so a normal run skips the helper.
  const char* path = getenv("VN_LINKS_PATH");
  if (!path) GTEST_SKIP() << "a helper of the test that fails a launcher's flush";
  // The alarm ends the helper if it hangs under strace.
  alarm(60);
  try {
    CDir::MakeSymbolicLink(stringEx(path), "/bin/true", "x", "", "");
  } catch (const dirExp& e) {
    // Exit 3 means the failure carried the EIO text, exit 4 means some other failure, and exit 0
    // means no failure.
    _exit(std::string(e.m_strMsg.c_str()).find("Input/output error") != std::string::npos ? 3 : 4);
  }
  _exit(0);
}

// A launcher takes the path's name only once its bytes are on the disk: a
// flush that fails leaves the old file under the name.
TEST_F(Links, ScriptIsOnTheDiskBeforeItTakesTheName) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  Put("s", "old");
  // strace makes the first fsync or fdatasync of the helper fail with EIO while it writes a script
  // over "s".
  const pid_t pid = SpawnSelfUnderStrace(
      {"-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:error=EIO:when=1"},
      "LinksHelper.OneScript", {"VN_LINKS_PATH=" + Path("s")});
  ASSERT_GT(pid, 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
  EXPECT_EQ("old", Get("s"));
  size_t names = 0;  // no leftover of the script's own name
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) names += e->d_name[0] != '.' || strlen(e->d_name) > 2;
  closedir(d);
  // Only "s" is left, so no temporary file of the script stays behind.
  EXPECT_EQ(1u, names);
}

TEST_F(Links, HardLinks) {
  Put("f", "F");
  // The new path comes first and the existing one second.
  CDir::MakeHardLink(P("g"), P("f"));
  struct stat a, b;
  ASSERT_EQ(stat(Path("f").c_str(), &a), 0);
  ASSERT_EQ(stat(Path("g").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // From a symbolic link: a second name of the file it points to, not of
  // the link.
  ASSERT_EQ(symlink(Path("f").c_str(), Path("sl").c_str()), 0);
  // Linking through a symbolic link names the file it points to, so the new name is a regular file
  // with the same inode.
  CDir::MakeHardLink(P("viaLink"), P("sl"));
  ASSERT_EQ(lstat(Path("viaLink").c_str(), &b), 0);
  EXPECT_TRUE(S_ISREG(b.st_mode));
  EXPECT_EQ(a.st_ino, b.st_ino);
  struct Case {
    std::string newPath, oldPath;
    int err;
    const char* desc;
  } cases[] = {
      {Path("g"), Path("f"), EEXIST, "the new path already exists"},
      {Path("h"), Path("missing"), ENOENT, "invalid path name"},
      {Path("h"), dir_, EPERM, "permission denied, or the old path is a directory"},
  };
  for (const Case& c : cases) {
    auto e = CatchExp<dirExp>([&] { CDir::MakeHardLink(c.newPath.c_str(), c.oldPath.c_str()); });
    EXPECT_EQ(e.code, 24);
    EXPECT_EQ(e.msg, "CDir::MakeHardLink - failed create hard link\n"
                     "  old path     = " + c.oldPath + "\n"
                     "  new path     = " + c.newPath + "\n"
                     "  error number = " + std::to_string(c.err) + "\n"
                     "  error desc   = " + c.desc);
  }
}

TEST_F(Links, HardLinkAcrossFileSystems) {
  Put("f", "F");
  struct stat a, b;
  // The test is skipped when /dev/shm is missing or on the same device as the temporary folder.
  if (stat(dir_.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to link into";
  std::string other = "/dev/shm/vnlink" + std::to_string(getpid());
  auto e = CatchExp<dirExp>([&] { CDir::MakeHardLink(other.c_str(), P("f")); });
  // The file is removed in case the call made it, before the results are checked.
  unlink(other.c_str());
  EXPECT_EQ(e.code, 24);
  // The cross-device error is EXDEV, found anywhere in the message.
  EXPECT_NE(e.msg.find("the new path would reside on a different file system"), std::string::npos);
}

}  // namespace
