// Copy, move and remove single files.
#include "strace_helpers.h"
#include "files_helpers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;
using vnft::UmaskScope;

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

// Whether the folder's status (its mode) changed while body ran.
bool FolderModeTouched(const std::string& folder, const std::function<void()>& body) {
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, folder.c_str(), IN_ATTRIB | IN_ONLYDIR) < 0) {
    ADD_FAILURE() << "no inotify watch: " << strerror(errno);
    if (in >= 0) close(in);
    return true;
  }
  body();
  char buf[4096];
  const bool touched = read(in, buf, sizeof buf) > 0;
  close(in);
  return touched;
}

// The retry's widening goes through the folder held once, never by a name:
// a folder given through a link is not widened through it, and root, whom
// no mode stops, widens nothing.
TEST_F(FileOps, RetryWidensNoFolderByItsName) {
  ASSERT_TRUE(UserFolder("u"));
  const std::string real = Path("u/real"), via = Path("u/via");
  const int rc = AsUser([&] {
    if (mkdir(real.c_str(), 0700) != 0 || symlink(real.c_str(), via.c_str()) != 0) return 10;
    vntest::WriteBytes(real + "/f", "x");
    if (chmod(real.c_str(), 0500) != 0) return 11;
    const bool touched = FolderModeTouched(
        real, [&] { CDir::RemoveFileFull(stringEx((via + "/f").c_str()), true); });
    int bad = touched ? 1 : 0;
    if (access((real + "/f").c_str(), F_OK) != 0) bad |= 2;
    return bad;
  });
  EXPECT_EQ(0, rc) << (rc & 1 ? "the folder behind the link was widened; " : "")
                   << (rc & 2 ? "the file was removed through the link" : "");
  if (geteuid() != 0) return;
  ASSERT_EQ(mkdir(Path("d").c_str(), 0500), 0);
  Put("d/g", "x");
  EXPECT_FALSE(FolderModeTouched(Path("d"), [&] {
    CDir::TransferFileFull(P("d/g"), P("missing/g"), true, false);
  })) << "root widened a folder";
  EXPECT_EQ(Get("d/g"), "x");
}

// ---- a path that cannot be looked up -----------------------------------------

// A file whose path cannot be looked up (a folder of it the caller may not
// search, too long, a loop of links) may well be there: each call that
// removes or moves it fails, with the look-up's errno, and leaves it. Bit i
// of the result: call i returned normally; bit 4 + i: it failed without the
// errno. fd: the file, for the handle CloseAndRemoveFile closes.
const char* const kRemovals[] = {"RemoveFile", "RemoveFileFull", "TransferFileFull",
                                 "CloseAndRemoveFile"};

int RemovalsThatDidNotFail(const std::string& path, const std::string& target, int fd, int err) {
  const stringEx p(path.c_str()), t(target.c_str());
  const std::function<void()> calls[] = {
      [&] { CDir::RemoveFile(p); },
      [&] { CDir::RemoveFileFull(p, false); },
      [&] { CDir::TransferFileFull(p, t, false, false); },
      [&] {
        CSysFile f;
        IMPL::AdoptOpenFile(f, dup(fd), p);
        CDir::CloseAndRemoveFile(f, false);
      },
  };
  const std::string code = "error code = " + std::to_string(err) + "\n";
  int bad = 0;
  for (int i = 0; i < 4; ++i) {
    const auto c = CatchExp<vnExp>(calls[i]);
    if (c.code == -1) bad |= 1 << i;
    else if (c.msg.find(code) == std::string::npos) bad |= 1 << (4 + i);
  }
  return bad;
}

// What went wrong, from the bits above; the file's state added.
std::string Removals(int bad, int fd, const std::string& target) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (bad & (1 << i)) out += std::string(kRemovals[i]) + " returned normally; ";
    if (bad & (1 << (4 + i))) out += std::string(kRemovals[i]) + " failed without the errno; ";
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink == 0) out += "the file was removed; ";
  if (access(target.c_str(), F_OK) == 0) out += "the file was moved; ";
  return out;
}

TEST_F(FileOps, AFileThatCannotBeLookedUpIsNoMissingFile) {
  const std::string target = Path("moved");
  // (a) a folder of the path the caller may not search: root, whom no mode
  // stops, tries it as user 1000
  {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("a/b").c_str(), 0700), 0);
    Put("a/b/f", "x");
    const int fd = open(Path("a/b/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int bad = -1;
    if (geteuid() == 0) {
      bad = vntest::AsUser(
          1000, [&] { return RemovalsThatDidNotFail(Path("a/b/f"), target, fd, EACCES); });
      ASSERT_TRUE(bad >= 0 && bad != 255) << "cannot become user 1000: " << bad;
    } else {
      ASSERT_EQ(chmod(Path("a").c_str(), 0), 0);
      struct stat st;
      if (stat(Path("a/b/f").c_str(), &st) == 0) {
        chmod(Path("a").c_str(), 0700);
        close(fd);
        GTEST_SKIP() << "a folder of mode 0 does not stop this user";
      }
      bad = RemovalsThatDidNotFail(Path("a/b/f"), target, fd, EACCES);
      ASSERT_EQ(chmod(Path("a").c_str(), 0700), 0);
    }
    EXPECT_EQ("", Removals(bad, fd, target)) << "a folder of the path not searchable";
    EXPECT_EQ(Get("a/b/f"), "x");
    close(fd);
  }
  // (b) a path longer than PATH_MAX, made a folder at a time
  {
    std::string path = dir_;
    int at = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    const std::string seg(200, 'd');
    while (path.size() + 1 + seg.size() < 4400) {
      ASSERT_EQ(mkdirat(at, seg.c_str(), 0700), 0);
      const int next = openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY);
      close(at);
      ASSERT_GE(next, 0);
      at = next;
      path += "/" + seg;
    }
    const std::string name(4442 - path.size() - 1, 'f');
    path += "/" + name;
    ASSERT_EQ(path.size(), 4442u);
    const int fd = openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    close(at);
    ASSERT_GE(fd, 0);
    const int bad = RemovalsThatDidNotFail(path, target, fd, ENAMETOOLONG);
    EXPECT_EQ("", Removals(bad, fd, target)) << "a path of 4442 bytes";
    close(fd);
  }
  // (c) a folder of the path behind more links than the system follows
  {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    Put("real/f", "x");
    std::string prev = "real";
    for (int i = 0; i <= 40; ++i) {
      const std::string l = "l" + std::to_string(i);
      ASSERT_EQ(symlink(prev.c_str(), Path(l).c_str()), 0);
      prev = l;
    }
    const std::string path = Path(prev + "/f");
    struct stat st;
    ASSERT_NE(stat(path.c_str(), &st), 0);
    ASSERT_EQ(errno, ELOOP);
    const int fd = open(Path("real/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const int bad = RemovalsThatDidNotFail(path, target, fd, ELOOP);
    EXPECT_EQ("", Removals(bad, fd, target)) << "a loop of links";
    EXPECT_EQ(Get("real/f"), "x");
    close(fd);
  }
}

// A folder that cannot be looked up (a loop of links, a path too long) may
// be there: CDir::Open names the look-up's errno, where "not exist" alone
// would tell the caller it is missing. One truly missing keeps its message.
// (With create, MakeDir already fails with its own errno.)
TEST_F(FileOps, AFolderThatCannotBeLookedUpIsNotCalledMissing) {
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  const std::string longPath = dir_ + "/" + std::string(4200, 'd');
  const struct {
    std::string path;
    int err;
  } rows[] = {{Path("loop/sub"), ELOOP}, {longPath, ENAMETOOLONG}, {Path("none"), 0}};
  for (const auto& r : rows) {
    CDir d;
    const auto c = CatchExp<dirExp>([&] { d.Open(stringEx(r.path.c_str()), false, false); });
    const std::string code = "= " + std::to_string(r.err) + "\n";
    EXPECT_EQ(c.code, kDirErrOpen) << r.path.substr(0, 80);
    if (r.err != 0)
      EXPECT_NE(c.msg.find(code), std::string::npos) << r.path.substr(0, 80) << ": " << c.msg;
    else
      EXPECT_EQ(c.msg.find("error code"), std::string::npos) << c.msg;
  }
}

// A link whose name can be read but whose end cannot be looked up (a loop,
// a file in a folder the caller may not search) is no missing file either:
// the full forms' retry, which acts through the held folder, judges the
// name as the first try does and fails with the same errno, the link kept
// and the folder's mode as it was; as root, whom the retry never serves,
// and as a user alike. A folder and a link that leads nowhere stay nothing
// to remove on the retry's road too.
TEST_F(FileOps, ALinkThatCannotBeLookedUpFailsTheRetryToo) {
  ASSERT_TRUE(UserFolder("u"));
  const std::string u = Path("u");
  const std::string target = Path("moved");
  const int rc = AsUser([&] {
    if (symlink("loop", (u + "/loop").c_str()) != 0 || mkdir((u + "/x").c_str(), 0700) != 0 ||
        symlink("x/f", (u + "/far").c_str()) != 0)
      return 100;
    vntest::WriteBytes(u + "/x/f", "x");
    const int fd = open((u + "/x/f").c_str(), O_RDONLY);
    if (fd < 0 || chmod((u + "/x").c_str(), 0) != 0) return 101;
    struct stat st;
    if (stat((u + "/far").c_str(), &st) == 0) return 102;   // a mode that does not stop us
    if (chmod(u.c_str(), 0500) != 0) return 103;
    int bad = 0;
    const struct {
      const char* name;
      int err;
    } links[] = {{"/loop", ELOOP}, {"/far", EACCES}};
    for (int k = 0; k < 2; ++k) {
      const std::string path = u + links[k].name;
      const int calls = RemovalsThatDidNotFail(path, target, fd, links[k].err);
      const bool gone = lstat(path.c_str(), &st) != 0;
      if (calls || gone) {
        bad |= 1 << k;
        fprintf(stderr, "%s: %s%s\n", links[k].name, Removals(calls, fd, target).c_str(),
                gone ? "the link was removed" : "");
      }
    }
    if (stat(u.c_str(), &st) != 0 || (st.st_mode & 07777) != 0500) bad |= 4;
    chmod(u.c_str(), 0755);
    chmod((u + "/x").c_str(), 0700);
    close(fd);
    // In a folder of one's own that one may not search, the retry finds a
    // folder and a link that leads nowhere as RemoveFile would: nothing to
    // remove, both left.
    const std::string p = u + "/p";
    if (mkdir(p.c_str(), 0700) != 0 || mkdir((p + "/d").c_str(), 0700) != 0 ||
        symlink("none", (p + "/dangling").c_str()) != 0 || chmod(p.c_str(), 0600) != 0)
      return 104;
    for (const char* name : {"/d", "/dangling"}) {
      const auto c = CatchExp<dirExp>([&] { CDir::RemoveFileFull(stringEx((p + name).c_str()), false); });
      if (c.code != -1) fprintf(stderr, "%s: %s\n", name, c.msg.c_str());
      if (c.code != -1) bad |= 8;
    }
    chmod(p.c_str(), 0700);
    if (lstat((p + "/d").c_str(), &st) != 0 || lstat((p + "/dangling").c_str(), &st) != 0) bad |= 16;
    return bad;
  });
  ASSERT_LT(rc, 100) << rc;
  EXPECT_EQ(0, rc) << (rc & 1 ? "the loop; " : "") << (rc & 2 ? "the link to a hidden file; " : "")
                   << (rc & 3 ? "did not fail every call, or went (above); " : "")
                   << (rc & 4 ? "the folder's mode changed; " : "")
                   << (rc & 8 ? "a folder or a link that leads nowhere failed (above); " : "")
                   << (rc & 16 ? "a folder or a link that leads nowhere was removed" : "");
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
  if (stat("/dev/shm", &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string src = "/dev/shm/vnfiles_move_" + std::to_string(getpid());
  const std::string dst = Path("moved");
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

// ---- what a copy or a move makes -------------------------------------------------

std::string Oct(mode_t m) {
  char buf[16];
  snprintf(buf, sizeof buf, "%o", unsigned(m));
  return buf;
}

// The mode of p in octal, "none" when it cannot be read.
std::string ModeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? Oct(st.st_mode & 07777) : "none";
}

// The names in folder that start with prefix.
std::vector<std::string> NamesStarting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) out.push_back(e->d_name);
  if (d) closedir(d);
  return out;
}

// /dev/shm when it is a file system other than the one of folder.
bool OtherFileSystem(const std::string& folder) {
  struct stat a, b;
  return stat("/dev/shm", &a) == 0 && stat(folder.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// A file in /dev/shm, removed at the end of the scope.
struct ShmFile {
  explicit ShmFile(const std::string& tag)
      : path("/dev/shm/vnfiles_" + tag + "_" + std::to_string(getpid())) {}
  ~ShmFile() { unlink(path.c_str()); }
  stringEx P() const { return stringEx(path.c_str()); }
  std::string path;
};

// Run under strace by the test below: moves VN_MOVE_SRC to VN_MOVE_DST
// (a file, or with VN_MOVE_TREE a folder); exits 0 when done, 50 + the
// code of its dirExp.
TEST(MoveHelper, AcrossFileSystems) {
  const char* src = getenv("VN_MOVE_SRC");
  const char* dst = getenv("VN_MOVE_DST");
  if (!src || !dst) GTEST_SKIP() << "a helper of the tests that inject faults into a move";
  alarm(60);
  try {
    if (getenv("VN_MOVE_TREE"))
      CDir::TransferDir(stringEx(src), stringEx(dst));
    else
      CDir::TransferFile(stringEx(src), stringEx(dst), false);
  } catch (const dirExp& e) {
    _exit(50 + int(e.m_nCode));
  }
  _exit(0);
}

// A move across file systems whose source fails to close fails, and takes
// away the private copy it made beside the target; the source stays.
TEST_F(FileOps, AMoveWhoseSourceFailsToCloseLeavesNoCopy) {
  if (!OtherFileSystem(dir_)) GTEST_SKIP() << "no second file system at /dev/shm";
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  const std::string tree = "/dev/shm/vnfiles_tree_" + std::to_string(getpid());
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "a folder" : "a file");
    ShmFile file("closing");
    const std::string src = whole ? tree + "/f" : file.path;
    if (whole) {
      ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    }
    vntest::WriteBytes(src, "whole");
    const std::string target = Path(whole ? "tree" : "moved"), log = dir_ + ".log";
    std::vector<std::string> env = {"VN_MOVE_SRC=" + (whole ? tree : src), "VN_MOVE_DST=" + target};
    if (whole) env.push_back("VN_MOVE_TREE=1");
    const pid_t pid = SpawnSelfUnderStrace(
        {"-P", src, "-e", "trace=close", "-e", "inject=close:error=EIO:when=1", "-o", log},
        "MoveHelper.AcrossFileSystems", env);
    ASSERT_GT(pid, 0);
    int st = -1, injected = 0;
    ASSERT_TRUE(WaitTracedRun(pid, log, st, injected));
    unlink(log.c_str());
    EXPECT_EQ(1, injected);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(50 + (whole ? 11 : 16), WEXITSTATUS(st));
    std::string left;
    for (const std::string& n : Tree(""))
      if (n.find(".vn") != std::string::npos) left += n + " ";
    EXPECT_EQ("", left) << "the move's own copy was left";
    std::ifstream in(src);
    EXPECT_EQ("whole", std::string(std::istreambuf_iterator<char>(in), {}));
    if (whole) {
      unlink(src.c_str());
      rmdir(tree.c_str());
    }
  }
}

// A copy cut short (the file size limit kills it half-way) leaves no cut
// file under the target's name: a new target gets its name only when
// whole. An existing target is written in place, keeping its other names,
// so a cut overwrite leaves it cut, as cp does; the next run mends it.
TEST_F(FileOps, ACutCopyLeavesNoCutFileUnderTheTargetsName) {
  const size_t limit = 2 * 262144;
  const std::string data = Bytes(4 * 262144 + 5, 9);
  Put("src", data);
  // The copy in a child under the limit: killed by SIGXFSZ ("cut"), or,
  // with the signal ignored, failing with EFBIG ("failed").
  const auto cutRun = [&](const std::string& target, bool overwrite, bool killed = true) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const struct rlimit none = {0, 0}, lim = {limit, limit};
      signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      if (setrlimit(RLIMIT_CORE, &none) != 0 || setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
      try {
        CDir::DuplicateFile(P("src"), P(target), overwrite, false);
      } catch (const dirExp& e) {
        const std::string efbig = "error code = " + std::to_string(EFBIG);
        _exit(e.m_nCode == 15 && strstr(e.m_strMsg.c_str(), efbig.c_str()) ? 4 : 3);
      }
      _exit(0);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return std::string("not run");
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) return std::string("cut");
    if (WIFEXITED(st) && WEXITSTATUS(st) == 4) return std::string("failed");
    return "ended with " + std::to_string(st);
  };
  // A copy that fails leaves nothing behind, under any name.
  for (bool overwrite : {false, true}) {
    ASSERT_EQ(cutRun("big", overwrite, false), "failed") << overwrite;
    EXPECT_TRUE(NamesStarting(dir_, "big").empty()) << overwrite;
  }
  for (bool overwrite : {false, true}) {
    const std::string target = overwrite ? "new.over" : "new";
    ASSERT_EQ(cutRun(target, overwrite), "cut") << overwrite;
    EXPECT_FALSE(Exists(target)) << "a cut copy stands under the target's name, overwrite "
                                 << overwrite;
    // What the cut run left stands under a name of the copy's own.
    EXPECT_EQ(NamesStarting(dir_, target + ".vn").size(), 1u);
    CDir::DuplicateFile(P("src"), P(target), overwrite, false);
    EXPECT_TRUE(Get(target) == data) << overwrite;
  }

  Put("old", "old bytes");
  ASSERT_EQ(link(Path("old").c_str(), Path("twin").c_str()), 0);
  const ino_t ino = Inode(Path("old"));
  ASSERT_EQ(cutRun("old", true), "cut");
  EXPECT_EQ(Inode(Path("old")), ino);
  EXPECT_EQ(Get("twin").size(), limit);
  CDir::DuplicateFile(P("src"), P("old"), true, false);
  EXPECT_EQ(Inode(Path("old")), ino);
  EXPECT_TRUE(Get("twin") == data);
}

// A new copy gets the source's permission bits less the umask (as cp), a
// backup the source's bits: neither is readable by more than the source.
// An existing target keeps its own mode.
TEST_F(FileOps, NewCopiesAreNoMoreReadableThanTheirSource) {
  struct Case {
    mode_t src, mask, copy, backup;
  } cases[] = {
      {0600, 022, 0600, 0600}, {0640, 022, 0640, 0640}, {0666, 022, 0644, 0666},
      {0755, 077, 0700, 0755}, {0604, 0, 0604, 0604},   {04750, 022, 0750, 0750},
  };
  ASSERT_EQ(mkdir(Path("bak").c_str(), 0700), 0);
  CDir bak;
  bak.Open(P("bak"));
  int i = 0;
  for (const Case& c : cases) {
    const std::string n = std::to_string(i++), src = "src" + n + ".txt";
    Put(src, "bytes " + n);
    ASSERT_EQ(chmod(Path(src).c_str(), c.src), 0);
    UmaskScope scope(c.mask);
    CDir::DuplicateFile(P(src), P("copy" + n), false, false);
    bak.BackupFile(P(src), 1, false);
    EXPECT_EQ(ModeOf(Path("copy" + n)), Oct(c.copy)) << Oct(c.src) << " umask " << Oct(c.mask);
    EXPECT_EQ(Get("copy" + n), "bytes " + n);
    const std::vector<std::string> b = NamesStarting(Path("bak"), "src" + n + "@");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(ModeOf(Path("bak/" + b[0])), Oct(c.backup)) << Oct(c.src);
    EXPECT_EQ(Get("bak/" + b[0]), "bytes " + n);
  }
  Put("kept", "old");
  ASSERT_EQ(chmod(Path("kept").c_str(), 0604), 0);
  CDir::DuplicateFile(P("src0.txt"), P("kept"), true, false);
  EXPECT_EQ(ModeOf(Path("kept")), "604");
  EXPECT_EQ(Get("kept"), "bytes 0");
}

// A new copy takes its source's ACL, and none that its folder's default ACL
// would give it: an ACL that shuts the owning group out keeps it out, and a
// folder's default ACL naming another user lets her read no copy.
TEST_F(FileOps, NewCopiesTakeTheSourcesAclOnly) {
  using namespace vntest;
  const std::string shut = AclAttr({{kAclUserObj, 6, kAclNoId}, {kAclUser, 4, 65534},
                                    {kAclGroupObj, 0, kAclNoId}, {kAclMask, 4, kAclNoId},
                                    {kAclOther, 0, kAclNoId}});
  const std::string namesHer = AclAttr({{kAclUserObj, 7, kAclNoId}, {kAclUser, 4, 65534},
                                        {kAclGroupObj, 0, kAclNoId}, {kAclMask, 4, kAclNoId},
                                        {kAclOther, 0, kAclNoId}});
  const auto acl = [](const std::string& p) {
    char got[256];
    const ssize_t n = getxattr(p.c_str(), "system.posix_acl_access", got, sizeof got);
    return n < 0 ? std::string("(none)") : std::string(got, size_t(n));
  };
  Put("shut", "S");
  ASSERT_EQ(chmod(Path("shut").c_str(), 0640), 0);
  if (setxattr(Path("shut").c_str(), "system.posix_acl_access", shut.data(), shut.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no ACL here: " << strerror(errno);
  Put("plain", "P");
  ASSERT_EQ(chmod(Path("plain").c_str(), 0640), 0);
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_EQ(setxattr(Path("shared").c_str(), "system.posix_acl_default", namesHer.data(),
                     namesHer.size(), 0),
            0);
  UmaskScope scope(022);
  CDir::DuplicateFile(P("shut"), P("shut.copy"), false, false);
  CDir::DuplicateFile(P("plain"), P("shared/plain"), false, false);
  EXPECT_EQ(acl(Path("shut.copy")), shut);
  EXPECT_EQ(ModeOf(Path("shut.copy")), "640");
  EXPECT_EQ(acl(Path("shared/plain")), "(none)");
  EXPECT_EQ(ModeOf(Path("shared/plain")), "640");
}

// A move that copies keeps the file's mode, and its owner and group as far
// as the caller may (root: both).
TEST_F(FileOps, MoveAcrossFileSystemsKeepsModeOwnerAndGroup) {
  if (!OtherFileSystem(dir_)) GTEST_SKIP() << "no second file system at /dev/shm";
  const bool root = geteuid() == 0;
  UmaskScope scope(022);
  for (mode_t m : {0600, 0640, 0751, 02750}) {
    ShmFile src("keep");
    vntest::WriteBytes(src.path, "moved");
    if (root) {
      ASSERT_EQ(chown(src.path.c_str(), 65534, 4242), 0);
    }
    ASSERT_EQ(chmod(src.path.c_str(), m), 0);
    const std::string name = "moved" + std::to_string(m);
    CDir::TransferFile(src.P(), P(name), false);
    struct stat st;
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(Oct(st.st_mode & 07777), Oct(m));
    EXPECT_EQ(st.st_uid, root ? 65534u : geteuid());
    EXPECT_EQ(st.st_gid, root ? 4242u : getegid());
    EXPECT_EQ(Get(name), "moved");
    EXPECT_NE(access(src.path.c_str(), F_OK), 0);
  }
}

// A file capability, which the kernel drops at the copy's first write,
// comes back after the bytes, as the set-id bits do.
TEST_F(FileOps, MoveAcrossFileSystemsKeepsTheFileCapability) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a file capability needs root";
  if (!OtherFileSystem(dir_)) GTEST_SKIP() << "no second file system at /dev/shm";
  // version 2, effective, permitted: the right to bind low ports
  const unsigned char cap[20] = {0x01, 0, 0, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ShmFile src("cap");
  vntest::WriteBytes(src.path, "program");
  ASSERT_EQ(chmod(src.path.c_str(), 0755), 0);
  if (setxattr(src.path.c_str(), "security.capability", cap, sizeof cap, 0) != 0)
    GTEST_SKIP() << "no file capabilities here: " << strerror(errno);
  CDir::TransferFile(src.P(), P("moved"), false);
  unsigned char got[64];
  const ssize_t n = getxattr(Path("moved").c_str(), "security.capability", got, sizeof got);
  ASSERT_EQ(ssize_t(sizeof cap), n) << (n < 0 ? strerror(errno) : "another size");
  EXPECT_EQ(0, memcmp(cap, got, sizeof cap));
  EXPECT_EQ(Get("moved"), "program");
}

// A caller outside the source's group cannot give a new copy that group:
// the group it gets has no more rights than others.
TEST_F(FileOps, ACopyWithoutTheSourcesGroupGivesItsGroupNoMoreThanOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a file of user 65534 in a group she is not in";
  ASSERT_TRUE(UserFolder("u"));
  const std::string folder = Path("u");
  Put("u/src", "S");
  ASSERT_EQ(chown(Path("u/src").c_str(), 65534, 4242), 0);
  ASSERT_EQ(chmod(Path("u/src").c_str(), 0640), 0);
  const bool moves = OtherFileSystem(dir_);
  ShmFile shm("group");
  vntest::WriteBytes(shm.path, "M");
  ASSERT_EQ(chown(shm.path.c_str(), 65534, 4242), 0);
  ASSERT_EQ(chmod(shm.path.c_str(), 0640), 0);
  const int rc = vnft::AsUser65534([&] {
    umask(022);
    CDir::DuplicateFile(stringEx((folder + "/src").c_str()), stringEx((folder + "/copy").c_str()),
                        false, false);
    if (ModeOf(folder + "/copy") != "600") return 1;
    if (moves) {
      CDir::TransferFile(shm.P(), stringEx((folder + "/moved").c_str()), false);
      if (ModeOf(folder + "/moved") != "600") return 2;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// No copy makes a file at the far end of a link: a link at the target that
// leads nowhere is refused, with or without overwrite.
TEST_F(FileOps, ACopyNeverCreatesAFileThroughALink) {
  Put("src", "S");
  ASSERT_EQ(symlink(Path("made").c_str(), Path("ln").c_str()), 0);
  for (bool overwrite : {false, true}) {
    auto c = CatchExp<dirExp>([&] { CDir::DuplicateFile(P("src"), P("ln"), overwrite, false); });
    EXPECT_EQ(c.code, 15) << overwrite;
    EXPECT_FALSE(Exists("made")) << overwrite;
  }
  // A link to a file is the caller's name for that file: it is written through.
  Put("real", "old");
  ASSERT_EQ(symlink("real", Path("toreal").c_str()), 0);
  CDir::DuplicateFile(P("src"), P("toreal"), true, false);
  EXPECT_EQ(Get("real"), "S");
}

// An overwriting copy to a name that is a link follows it only when the
// link is the caller's or root's: she, who may write the target's folder,
// points hers at a file of the caller's (root's /etc/shadow) and the copy
// refuses, naming her link and her; the file is kept.
TEST_F(FileOps, AnOverwriteFollowsOnlyTheCallersOwnLinks) {
  const bool root = geteuid() == 0;
  const uid_t other = 1000;  // hers: a normal user's uid
  struct Row {
    bool hers;
    const char* end;  // what the linked file holds after the copy
  } rows[] = {{false, "S"}, {true, "secret"}};
  Put("src", "S");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hers ? "hers" : "own");
    if (r.hers && (!root || !getpwuid(other))) continue;
    const std::string n = r.hers ? "hers" : "own";
    Put(n + ".end", "secret");
    ASSERT_EQ(symlink(Path(n + ".end").c_str(), Path(n).c_str()), 0);
    if (r.hers) {
      ASSERT_EQ(lchown(Path(n).c_str(), other, other), 0);
    }
    const auto c = CatchExp<dirExp>([&] { CDir::DuplicateFile(P("src"), P(n), true, false); });
    EXPECT_EQ(r.end, Get(n + ".end"));
    if (!r.hers) {
      EXPECT_EQ(-1, c.code) << c.msg;
      continue;
    }
    EXPECT_EQ(15, c.code);
    EXPECT_NE(std::string::npos, c.msg.find("another user's symbolic link")) << c.msg;
    EXPECT_NE(std::string::npos, c.msg.find(Path(n))) << c.msg;
    EXPECT_NE(std::string::npos, c.msg.find("1000")) << c.msg;
  }
  if (!root || !getpwuid(other)) GTEST_SKIP() << "her link needs root and user 1000";
}

// Nothing but a regular file is copied, read or written, and a FIFO's other
// end is never waited for. Each call runs in a child bounded by an alarm.
TEST_F(FileOps, FifosAreRefusedAtOnce) {
  Put("src", "S");
  // one FIFO for each call, so that no two calls meet at one
  for (const char* f : {"onto", "heard", "from", "fifo"}) ASSERT_EQ(mkfifo(Path(f).c_str(), 0600), 0);
  const int reader = open(Path("heard").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(mkdir(Path("bak").c_str(), 0700), 0);
  CDir bak;
  bak.Open(P("bak"));
  const bool moves = OtherFileSystem(dir_);
  ShmFile shm("fifo");
  if (moves) {
    ASSERT_EQ(mkfifo(shm.path.c_str(), 0600), 0);
  }
  struct Row {
    const char* what;
    std::function<void()> call;
    int code;
  } rows[] = {
      {"copy onto a FIFO", [&] { CDir::DuplicateFile(P("src"), P("onto"), true, false); }, 15},
      {"copy onto a FIFO with a reader",
       [&] { CDir::DuplicateFile(P("src"), P("heard"), true, false); }, 15},
      {"copy from a FIFO", [&] { CDir::DuplicateFile(P("from"), P("dst"), false, false); }, 15},
      {"backup of a FIFO", [&] { bak.BackupFile(P("fifo"), 1, false); }, 15},
      {"move of a FIFO to another file system",
       [&] {
         if (!moves) throw dirExp(stringEx("no second file system"), 16);
         CDir::TransferFile(shm.P(), P("moved"), false);
       },
       16},
  };
  std::vector<pid_t> kids;
  fflush(nullptr);
  for (const Row& r : rows) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);  // a hang ends the child, not the test run
      int code = 200;
      try {
        r.call();
      } catch (const dirExp& e) {
        code = static_cast<int>(e.m_nCode);
      } catch (...) {
        code = 201;
      }
      _exit(code);
    }
    kids.push_back(pid);
  }
  for (size_t i = 0; i < kids.size(); ++i) {
    int st = 0;
    ASSERT_EQ(waitpid(kids[i], &st, 0), kids[i]);
    EXPECT_TRUE(WIFEXITED(st)) << rows[i].what << ": hung";
    if (WIFEXITED(st)) {
      EXPECT_EQ(WEXITSTATUS(st), rows[i].code) << rows[i].what;
    }
  }
  char c;
  EXPECT_LE(read(reader, &c, 1), 0);  // nothing reached the reader
  close(reader);
  EXPECT_FALSE(Exists("dst"));
  EXPECT_FALSE(Exists("moved"));
  EXPECT_TRUE(NamesStarting(Path("bak"), "fifo").empty());
  if (moves) {
    EXPECT_EQ(access(shm.path.c_str(), F_OK), 0);
  }
}

// ---- another user's names --------------------------------------------------------

// A folder a group may write, kept by the sticky bit (1775 root:4242), and
// a member of that group (uid 65534) who plants names there before root
// acts, each leading into her own folder.
class SharedFolder : public FileOps {
 protected:
  static const gid_t kGroup = 4242;
  void SetUp() override {
    FileOps::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user plants names in a group's folder";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("her").c_str(), 0755), 0);
    ASSERT_EQ(chown(Path("her").c_str(), 65534, 65534), 0);
  }
  // A new shared folder of that kind.
  std::string Shared(const std::string& name) {
    const std::string p = Path(name);
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(chown(p.c_str(), 0, kGroup), 0);
    EXPECT_EQ(chmod(p.c_str(), 01775), 0);
    return p;
  }
  // Runs body as her.
  template <class F>
  int AsHer(F body) {
    return vnft::AsUser65534(body, kGroup);
  }
  size_t HerFiles() const { return NamesStarting(Path("her"), "loot").size(); }
};

// Her links at the backup names of the seconds to come lead nowhere: the
// backup goes to a name of its own, her folder stays empty.
TEST_F(SharedFolder, ABackupNeverFollowsHerLink) {
  const std::string shared = Shared("shared"), her = Path("her");
  Put("secret.txt", "root's secret");
  ASSERT_EQ(chmod(Path("secret.txt").c_str(), 0600), 0);
  const time_t now = time(nullptr);
  ASSERT_EQ(AsHer([&] {
              for (int k = -2; k < 60; ++k) {
                const time_t t = now + k;
                struct tm tm;
                char stamp[32];
                localtime_r(&t, &tm);
                strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
                const std::string ln = shared + "/secret@" + stamp + ".txt";
                if (symlink((her + "/loot" + std::to_string(k + 2)).c_str(), ln.c_str()) != 0)
                  return 1;
              }
              return 0;
            }),
            0);
  CDir folder;
  folder.Open(stringEx(shared.c_str()));
  folder.BackupFile(P("secret.txt"), 5, false);
  EXPECT_EQ(HerFiles(), 0u);
  int links = 0, files = 0;
  for (const std::string& n : NamesStarting(shared, "secret@")) {
    struct stat st;
    ASSERT_EQ(lstat((shared + "/" + n).c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) ++links;
    if (!S_ISREG(st.st_mode)) continue;
    ++files;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Get("shared/" + n), "root's secret");
  }
  EXPECT_EQ(links, 62);
  EXPECT_EQ(files, 1);
}

// Her link, file or FIFO at any name a move could use for its copy beside
// the target is neither followed, nor taken, nor removed: the move lands,
// and all of hers stays as she left it.
TEST_F(SharedFolder, AMoveIntoItIgnoresHerNames) {
  if (!OtherFileSystem(dir_)) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string her = Path("her");
  const int kNames = 256;
  for (const char* kind : {"link", "file", "fifo"}) {
    const std::string shared = Shared(std::string("shared_") + kind);
    const std::string target = shared + "/target";
    ASSERT_EQ(AsHer([&] {
                for (int n = 1; n <= kNames; ++n) {
                  char suffix[48];
                  snprintf(suffix, sizeof suffix, ".vn%lx%x.tmp", (unsigned long)getppid(),
                           unsigned(n));
                  const std::string name = target + suffix;
                  const std::string loot = her + "/loot" + std::to_string(n);
                  int rc;
                  if (std::string(kind) == "link") {
                    rc = symlink(loot.c_str(), name.c_str());
                  } else if (std::string(kind) == "file") {
                    rc = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                    if (rc >= 0) rc = close(rc);
                  } else {
                    rc = mkfifo(name.c_str(), 0644);
                  }
                  if (rc != 0) return 1;
                }
                return 0;
              }),
              0)
        << kind;
    ShmFile src(kind);
    vntest::WriteBytes(src.path, "root's secret");
    ASSERT_EQ(chmod(src.path.c_str(), 0600), 0);
    auto c = CatchExp<dirExp>(
        [&] { CDir::TransferFile(src.P(), stringEx(target.c_str()), false); });
    EXPECT_EQ(c.code, -1) << kind << ": " << c.msg;
    struct stat st;
    EXPECT_EQ(lstat(target.c_str(), &st), 0) << kind;
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600) << kind;
    EXPECT_EQ(Get(std::string("shared_") + kind + "/target"), "root's secret") << kind;
    EXPECT_EQ(HerFiles(), 0u) << kind;
    EXPECT_EQ(NamesStarting(shared, "target.").size(), size_t(kNames)) << kind;
  }
}

}  // namespace
