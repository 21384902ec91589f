// Copy, move and remove single files.
#include "files_helpers.h"

#include <grp.h>
#include <pwd.h>

#include <string>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

ino_t Inode(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileOps : public vnft::TempDir {
 protected:
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0;
  }
  stringEx P(const std::string& name) const { return stringEx(Path(name).c_str()); }

  // Runs body in a child process as an unprivileged user (nobody when the
  // tests run as root); the child's exit status is returned (-1 when it
  // could not run).
  template <class F>
  int AsUser(F body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (geteuid() == 0) {
        struct passwd* pw = getpwnam("nobody");
        if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
            setuid(pw->pw_uid) != 0)
          _exit(99);
      }
      _exit(body());
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  }
  // A folder that the unprivileged user owns, below a folder it may search.
  bool UserFolder(const std::string& name) {
    if (chmod(dir_.c_str(), 0755) != 0 || mkdir(Path(name).c_str(), 0755) != 0) return false;
    if (geteuid() != 0) return true;
    struct passwd* pw = getpwnam("nobody");
    return pw && chown(Path(name).c_str(), pw->pw_uid, pw->pw_gid) == 0;
  }
};

// ---- remove --------------------------------------------------------------------

TEST_F(FileOps, RemoveFileRemovesFilesAndLinksOnly) {
  CDir::RemoveFile(P("missing"));
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  CDir::RemoveFile(P("d"));
  CDir::RemoveFile(P("d/"));
  EXPECT_TRUE(Exists("d"));

  Put("f", "x");
  ASSERT_EQ(symlink("f", Path("tof").c_str()), 0);
  ASSERT_EQ(symlink("d", Path("tod").c_str()), 0);
  ASSERT_EQ(symlink("none", Path("dangling").c_str()), 0);
  CDir::RemoveFile(P("tof"));
  CDir::RemoveFile(P("tod"));
  CDir::RemoveFile(P("dangling"));
  EXPECT_FALSE(Exists("tof"));
  EXPECT_EQ(Get("f"), "x");
  EXPECT_TRUE(Exists("tod"));
  EXPECT_TRUE(Exists("dangling"));

  CDir::RemoveFile(stringEx((dir_ + "\\f").c_str()));
  EXPECT_FALSE(Exists("f"));
}

TEST_F(FileOps, RefusedRemovalReportsTheErrno) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder another user may not change";
  ASSERT_TRUE(UserFolder("u"));
  Put("u/f", "x");
  ASSERT_EQ(chown(Path("u").c_str(), 0, 0), 0);  // not the user's to change
  ASSERT_EQ(chmod(Path("u").c_str(), 0555), 0);
  const std::string file = Path("u/f");
  int rc = AsUser([&] {
    auto c = CatchExp<dirExp>([&] { CDir::RemoveFile(stringEx(file.c_str())); });
    if (c.code != 14) return 1;
    if (c.msg != "CDir::RemoveFile - failed remove file\n  file       = " + file +
                     "\n  error code = " + std::to_string(EACCES) + "\n  error desc = permission denied")
      return 2;
    // The full form retries and then fails on the bits it may not set.
    c = CatchExp<dirExp>([&] { CDir::RemoveFileFull(stringEx(file.c_str()), false); });
    if (c.code != 5) return 3;
    CDir::RemoveFileFull(stringEx(file.c_str()), true);  // ignore errors: no throw
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Exists("u/f"));
}

// The retry adds owner rights only, and the saved mode comes back.
TEST_F(FileOps, RemoveFileFullRetryRestoresTheMode) {
  ASSERT_TRUE(UserFolder("u"));
  const std::string folder = Path("u");
  int rc = AsUser([&] {
    std::string f = folder + "/f";
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return 10;
    close(fd);
    std::string g = folder + "/g";
    fd = open(g.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return 10;
    close(fd);
    if (chmod(folder.c_str(), 0500) != 0) return 11;
    CDir::RemoveFileFull(stringEx(f.c_str()), false);
    struct stat st;
    if (stat(f.c_str(), &st) == 0) return 1;
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 07777) != 0500) return 2;
    // A retry that fails as well still writes the mode back.
    if (chmod(folder.c_str(), 0400) != 0) return 11;
    CDir::TransferFileFull(stringEx(g.c_str()), stringEx((g + "/x").c_str()), true, false);
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 07777) != 0400) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---- copy ----------------------------------------------------------------------

TEST_F(FileOps, DuplicateCopiesExactBytes) {
  for (size_t n : {size_t(0), size_t(1), size_t(262144), size_t(262145), size_t(600001)}) {
    std::string data = Bytes(n, static_cast<unsigned>(n));
    Put("src", data);
    Put("dst", Bytes(n + 1000, 7));  // longer: no old tail may remain
    CDir::DuplicateFile(P("src"), P("dst"), true, n == 1);
    EXPECT_EQ(Get("dst"), data) << n;
  }
  CDir::DuplicateFile(P("src"), P("fresh"), false, false);
  EXPECT_EQ(Get("fresh"), Get("src"));
}

TEST_F(FileOps, DuplicateFailures) {
  Put("src", "new");
  Put("dst", "old");
  auto c = CatchExp<dirExp>([&] { CDir::DuplicateFile(P("src"), P("dst"), false, false); });
  EXPECT_EQ(c.code, 15);
  EXPECT_EQ(c.msg, "CDir::DuplicateFile - error copy file, dest already exists\n"
                   "  source file       = " + Path("src") + "\n"
                   "  destination file  = " + Path("dst"));
  EXPECT_EQ(Get("dst"), "old");

  c = CatchExp<dirExp>([&] { CDir::DuplicateFile(P("none"), P("made"), true, false); });
  EXPECT_EQ(c.code, 15);
  EXPECT_EQ(c.msg.find("CDir::DuplicateFile - error copy file\n"
                       "  source file       = " + Path("none") + "\n"
                       "  destination file  = " + Path("made") + "\n@ "), 0u) << c.msg;
  EXPECT_NE(c.msg.find("\n@ "), std::string::npos);
  EXPECT_FALSE(Exists("made"));

  // Onto itself: the exclusive lock is refused before anything is cut.
  c = CatchExp<dirExp>([&] { CDir::DuplicateFile(P("src"), P("src"), true, false); });
  EXPECT_EQ(c.code, 15);
  EXPECT_EQ(Get("src"), "new");

  vnft::FlockHolder holder(Path("dst"), false);
  ASSERT_TRUE(holder.ready());
  c = CatchExp<dirExp>([&] { CDir::DuplicateFile(P("src"), P("dst"), true, false); });
  EXPECT_EQ(c.code, 15);
  EXPECT_NE(c.msg.find("sharing mode conflict"), std::string::npos) << c.msg;
  EXPECT_EQ(Get("dst"), "old");
}

// ---- move ----------------------------------------------------------------------

TEST_F(FileOps, TransferWithinOneFileSystemKeepsTheFile) {
  Put("a", "A");
  ASSERT_EQ(link(Path("a").c_str(), Path("other").c_str()), 0);
  const ino_t ino = Inode(Path("a"));
  CDir::TransferFile(P("a"), P("b"), false);
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Inode(Path("b")), ino);
  EXPECT_EQ(Inode(Path("other")), ino);

  Put("c", "C");
  CDir::TransferFile(P("c"), P("b"), true);  // replaces
  EXPECT_EQ(Get("b"), "C");
  EXPECT_FALSE(Exists("c"));
}

TEST_F(FileOps, TransferRefusalsLeaveBothFiles) {
  Put("src", "S");
  Put("dst", "D");
  auto c = CatchExp<dirExp>([&] { CDir::TransferFile(P("src"), P("dst"), false); });
  EXPECT_EQ(c.code, 16);
  EXPECT_EQ(c.msg, "CDir::TransferFile - error move file, dest already exists\n"
                   "  source file       = " + Path("src") + "\n"
                   "  destination file  = " + Path("dst"));
  EXPECT_EQ(Get("src"), "S");
  EXPECT_EQ(Get("dst"), "D");

  // A missing source is found before the target is touched.
  c = CatchExp<dirExp>([&] { CDir::TransferFile(P("missing"), P("dst"), true); });
  EXPECT_EQ(c.code, 16);
  EXPECT_EQ(c.msg, "CDir::TransferFile - error link file to the target path\n"
                   "  from       = " + Path("missing") + "\n"
                   "  to         = " + Path("dst") + "\n"
                   "  error code = " + std::to_string(ENOENT) + "\n"
                   "  error desc = source file does not exist");
  EXPECT_EQ(Get("dst"), "D");

  // One file under two names (or one name twice) is no move.
  ASSERT_EQ(link(Path("dst").c_str(), Path("twin").c_str()), 0);
  for (const char* target : {"twin", "./dst"}) {
    std::string t = dir_ + "/" + target;
    c = CatchExp<dirExp>([&] { CDir::TransferFile(P("dst"), stringEx(t.c_str()), true); });
    EXPECT_EQ(c.code, 16) << target;
    c = CatchExp<dirExp>(
        [&] { CDir::TransferFileFull(P("dst"), stringEx(t.c_str()), false, true); });
    EXPECT_EQ(c.code, 16) << target;
  }
  EXPECT_EQ(Get("dst"), "D");
  EXPECT_EQ(Get("twin"), "D");

  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  EXPECT_EQ(CatchExp<dirExp>([&] { CDir::TransferFile(P("folder"), P("x"), true); }).code, 16);
  EXPECT_TRUE(Exists("folder"));
}

// A link as source: the target becomes the file it points to, the link goes.
TEST_F(FileOps, TransferOfALinkMovesTheLinkedFile) {
  Put("real", "R");
  ASSERT_EQ(symlink("real", Path("ln").c_str()), 0);
  Put("dst", "old");
  CDir::TransferFile(P("ln"), P("dst"), true);
  EXPECT_FALSE(Exists("ln"));
  EXPECT_EQ(Inode(Path("dst")), Inode(Path("real")));
  EXPECT_EQ(Get("dst"), "R");
}

TEST_F(FileOps, TransferAcrossFileSystemsArrivesWhole) {
  struct stat a, b;
  if (stat("/dev/shm", &a) != 0 || stat(VN_TEST_BINDIR, &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string src = "/dev/shm/vnfiles_move_" + std::to_string(getpid());
  const std::string dst = std::string(VN_TEST_BINDIR) + "/vnfiles_moved_" + std::to_string(getpid());
  const std::string data = Bytes(3 * 262144 + 17, 3);
  {
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old", 3), 3);
    close(fd);
  }
  CDir::TransferFile(stringEx(src.c_str()), stringEx(dst.c_str()), true);
  std::string got;
  {
    int fd = open(dst.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
  }
  struct stat st;
  EXPECT_NE(stat(src.c_str(), &st), 0);
  unlink(src.c_str());
  unlink(dst.c_str());
  EXPECT_TRUE(got == data) << "moved " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(FileOps, FullForms) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Put("rel", "r");
  CDir::RemoveFileFull(stringEx("rel"), false);
  bool relGone = !Exists("rel");
  CDir::TransferFileFull(stringEx("missing"), stringEx("target"), false, false);
  Put("a", "A");
  CDir::TransferFileFull(stringEx("./a"), stringEx("b"), false, false);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(relGone);
  EXPECT_FALSE(Exists("target"));
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Get("b"), "A");

  Put("c", "C");
  EXPECT_EQ(CatchExp<dirExp>([&] { CDir::TransferFileFull(P("c"), P("b"), false, false); }).code,
            16);
  CDir::TransferFileFull(P("c"), P("b"), true, false);  // ignored
  EXPECT_EQ(Get("b"), "A");
  EXPECT_EQ(Get("c"), "C");
}

TEST_F(FileOps, CloseAndRemoveFile) {
  CSysFile closed;
  CDir::CloseAndRemoveFile(closed, false);
  Put("f", "x");
  CSysFile f;
  f.Open(P("f"), O_RDONLY, 0, kShareNone, 0666, 0);
  CDir::CloseAndRemoveFile(f, false);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(Exists("f"));
}

}  // namespace
