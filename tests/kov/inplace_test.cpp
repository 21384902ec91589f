// Unit tests of the plain find's rewrite of a UTF-8 file: every byte as the
// rule gives it, nothing written when the text turns out not to be UTF-8 or
// the room is refused, and only into the file that was read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kov/kov.h"
#include "kov_run_support.h"

// Calls of the C library that a test here makes fail: fgetxattr with
// g_xattrError, and pwrite with EIO from the g_pwriteFailsFrom-th call on.
// Every other call, and every call while no test asks, goes to the kernel
// as the library's own would.
namespace {
int g_xattrError = 0;
int g_pwriteFailsFrom = 0, g_pwrites = 0;
}  // namespace
extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
  if (g_xattrError) {
    errno = g_xattrError;
    return -1;
  }
  return syscall(SYS_fgetxattr, fd, name, value, size);
}
extern "C" ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
  if (g_pwriteFailsFrom && ++g_pwrites >= g_pwriteFailsFrom) {
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pwrite64, fd, data, n, at);
}

namespace {

using KovTest::Get;
using KovTest::Outcome;
using KovTest::Put;
using KovTest::RunKovAndExit;

class OnePass : public KovTest::FileRun {
 protected:
  // One run over a file holding bytes; limit: a file size limit during it.
  Outcome RunOn(const std::string& bytes, std::vector<std::string> args, rlim_t limit = 0) {
    for (const char* a : {"-encin:UTF-8", "-encout:utf-8", "-encarg:UTF-8"}) args.push_back(a);
    return Run(bytes, args, [limit](Kov::Settings& s) {
      if (!limit) return Kov::Run(s);
      KovTest::FileSizeLimit l(limit);
      return Kov::Run(s);
    });
  }
};

// Left to right, none overlapping: the plain find's rule, on bytes.
std::string Replaced(const std::string& text, const std::string& find, const std::string& repl) {
  std::string out;
  size_t at = 0;
  for (size_t m; (m = text.find(find, at)) != std::string::npos; at = m + find.size())
    out += text.substr(at, m - at) + repl;
  return out + text.substr(at);
}

// The leftmost match, as a plain search finds it: finds of every length
// around the sixteen places compared at a time, in texts of two letters.
TEST(EachMatch, TheFirstMatchLikeAPlainSearch) {
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 80, 'a'), find(1 + rng() % 20, 'a');
    for (auto& c : text) c = "ab"[rng() % 2];
    for (auto& c : find) c = "ab"[rng() % 4 == 0];
    const Vorn::stringEx f(find.c_str());
    for (size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      const char* got = nullptr;
      Kov::EachMatch(text.data() + from, text.data() + text.size(), f, [&](const char* m) {
        got = m;
        return false;
      });
      const size_t want = text.find(find, from);
      ASSERT_EQ(want, got ? static_cast<size_t>(got - text.data()) : std::string::npos)
          << "[" << find << "] in [" << text << "] from " << from;
    }
  }
}

TEST_F(OnePass, RandomTextsAsTheWholeFileRoad) {
  // ASCII, Cyrillic, a 4-byte character, and the find texts' own letters
  const std::vector<std::string> alphabet = {"a", "b", " ", "\n", "\xd0\xbc", "\xd0\xb8",
                                             "\xf0\x9f\x98\x80", "o", "f"};
  const struct {
    const char* find;
    const char* repl;
  } finds[] = {
      {"aa", "b"},                       // overlap candidates, shrinks
      {"a", "\xf0\x9f\x98\x80xyz"},      // grows, dense
      {"fo", "of"},                      // the same length
      {"\xd0\xbc\xd0\xb8", "a"},         // Cyrillic to ASCII
      {"\xf0\x9f\x98\x80", "\xd0\xbc"},  // 4 bytes to 2
      {"b a", ""},                       // to nothing
  };
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const int chars = static_cast<int>(rng() % 120);
    for (int i = 0; i < chars; ++i) text += alphabet[rng() % alphabet.size()];
    const bool mark = rng() % 3 == 0;
    const std::string bytes = (mark ? "\xef\xbb\xbf" : "") + text;
    for (const auto& f : finds) {
      for (bool unisign : {false, true}) {
        std::vector<std::string> args = {std::string("-f:") + f.find, std::string("-t:") + f.repl,
                                         "-frc", "-trc"};
        if (unisign) args.push_back("-unisign");
        const std::string what = "text [" + bytes + "] " + args[0] + " " + args[1] +
                                 (unisign ? " -unisign" : "");
        const std::string want = Replaced(text, f.find, f.repl);
        const Outcome o = RunOn(bytes, args);
        if (want != text)
          EXPECT_EQ((unisign ? "\xef\xbb\xbf" : "") + want, o.file) << what;
        else
          EXPECT_EQ(bytes, o.file) << what;
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(OnePass, KeepsTheInodeAndItsLinks) {
  const std::string other = dir_ + "/link";
  Put(path_, "one foo two foo");
  ASSERT_EQ(0, link(path_.c_str(), other.c_str()));
  struct stat before, after;
  ASSERT_EQ(0, stat(path_.c_str(), &before));
  const Outcome o = RunOn("one foo two foo", {"-f:foo", "-t:barbar"});
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ("one barbar two barbar", Get(other));
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Bytes that are not UTF-8 after many matches: nothing is written, and
// the wide road reports them.
TEST_F(OnePass, NotUtf8AfterManyMatchesWritesNothing) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += i % 7 ? "foo \xd0\xbc " : "foofoo\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a stray byte", many + "\xff" + many},
      {"a continuation byte alone", many + "\x80 foo"},
      {"an overlong form", many + "\xc0\xaf foo"},
      {"a surrogate", many + "\xed\xa0\x80 foo"},
      {"a character cut at the end", many + "\xe2\x82"},
      {"a mark and a stray byte", "\xef\xbb\xbf" + many + "\xfe"},
  };
  for (const auto& c : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-f:foo", "-t:bar"}, {"-f:foo", "-t:b"}, {"-f:foo", "-t:\xd0\xbc", "-unisign"}}) {
      const Outcome o = RunOn(c.bytes, args);
      EXPECT_EQ(c.bytes, o.file) << c.what;
      EXPECT_FALSE(o.touched) << c.what;
      EXPECT_EQ(1, o.rc) << c.what;
      EXPECT_NE(std::string::npos, o.err.find("[ERROR] failed reading file: ")) << c.what;
    }
  }
}

// Room refused (past a file size limit): nothing written, the times stay.
TEST_F(OnePass, RoomRefusedWritesNothing) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += i % 3 ? "ab \xd0\xbc " : "ab\n";
  for (const std::string& head :
       {std::string(), std::string("\xef\xbb\xbf"), std::string(1000, 'x')}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-f:ab", "-t:ababab", "-trc"},
             {"-f:ab", "-t:\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "-unisign"}}) {
      const std::string bytes = head + text;
      const Outcome o = RunOn(bytes, args, 4096);
      EXPECT_EQ(bytes, o.file);
      EXPECT_FALSE(o.touched);
      EXPECT_NE(std::string::npos, o.err.find("[ERROR] can't write to file: "));
      EXPECT_EQ(std::string::npos, o.err.find("written back")) << o.err;
    }
  }
}

// Another program saves the file (renamed over it, or written in place)
// once kov has read it, before kov opens it to write or while kov holds it
// open: on every road its save stays, kov says so and does not count the
// file as done.
std::string g_save;   // the other program's bytes
bool g_inPlace = false;
void OtherSave(const Vorn::stringEx& path) {
  const std::string p(path.c_str(), path.size());
  if (g_inPlace) {
    Put(p, g_save);
    return;
  }
  Put(p + ".new", g_save);
  rename((p + ".new").c_str(), p.c_str());
}

// Every road a file is written by.
const std::vector<std::vector<std::string>>& Roads() {
  static const std::vector<std::vector<std::string>> roads = {
      {"-f:abc", "-t:XYZ"},                                  // plain, same size
      {"-f:abc", "-t:ABCDEF"},                               // plain, growing
      {"-fic:ABC", "-t:Xy"},                                 // pieces
      {"-any", "-encin:UTF-8", "-encout:UTF-16LE"},          // re-encoded
      {"-r:a(b)c", "-t:\\1\\1"},                             // regex over UTF-8
      {"-r:a(b)c", "-t:\\1", "-encin:CP1251", "-encout:CP1251"},  // regex recoded
      {"-r:a(b)c", "-t:\\1", "-encin:UTF-8", "-encout:SHIFT_JIS", "-force"},  // whole text
  };
  return roads;
}

TEST_F(OnePass, AFileSavedMeanwhileIsNotWritten) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "abc line \xc3\xa9\n";
  for (auto when : {&Kov::IMPL::beforeCommit, &Kov::IMPL::afterWait}) {
    for (bool inPlace : {false, true}) {
      for (const auto& args : Roads()) {
        g_save = inPlace ? "their save, written in place: abc\n" : "their save: abc\n";
        g_inPlace = inPlace;
        *when = &OtherSave;
        const Outcome o = Run(text, args, [](Kov::Settings& s) { return Kov::Run(s); });
        *when = nullptr;
        const std::string what = args[0] + " " + args[1] + (inPlace ? " in place" : " renamed") +
                                 (when == &Kov::IMPL::afterWait ? " while kov holds it open" : "");
        EXPECT_EQ(g_save, o.file) << what;
        EXPECT_EQ(1, o.rc) << what;
        EXPECT_NE(std::string::npos, o.err.find("[ERROR] can't write to file: " + path_)) << what;
        EXPECT_NE(std::string::npos, o.err.find("changed while it was read")) << what;
      }
    }
  }
}

// Another program's one write, held in flight: the kernel stamped the
// file's times when the write began, the bytes before hold are in the file,
// and the rest wait on a page of the writer's buffer that only comes when
// released (a userfaultfd the writer serves itself).
struct WriteShape {
  int flags;     // open flags besides O_WRONLY (O_APPEND, O_DIRECT)
  off_t at;      // the offset of its pwrite; -1: a write at the file's offset
  size_t hold;   // bytes in before it is held (whole pages)
};

class HeldWrite {
 public:
  // Starts the write of bytes (whole pages) to path; false with why when
  // no write can be held here.
  bool Start(const std::string& path, const std::string& bytes, const WriteShape& s,
             std::string& why) {
    int held[2], go[2];
    if (pipe(held) != 0 || pipe(go) != 0) {
      why = "no pipe";
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(held[0]);
      close(go[1]);
      Write(path, bytes, s, held[1], go[0]);
    }
    close(held[1]);
    close(go[0]);
    go_ = go[1];
    struct pollfd p = {held[0], POLLIN, 0};
    char c = 0;
    const bool isHeld = poll(&p, 1, 20000) == 1 && read(held[0], &c, 1) == 1 && c == 'h';
    close(held[0]);
    if (isHeld) return true;
    why = c == 'u'   ? "userfaultfd is not permitted here (it needs root)"
          : c == 'o' ? "the file system refuses to open the file so"
                     : "the write could not be held in flight on this kernel";
    Finish();
    return false;
  }

  // Lets the write go on; true when it wrote every byte.
  bool Finish() {
    if (pid_ <= 0) return false;
    if (go_ >= 0) close(go_);   // its end lets the writer go
    go_ = -1;
    int status = 0;
    const bool ok = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

  ~HeldWrite() { Finish(); }

 private:
  // The writer: the buffer past hold registered missing, one write of it
  // all, and a thread that serves the fault once told to.
  [[noreturn]] static void Write(const std::string& path, const std::string& bytes,
                                 const WriteShape& s, int held, int go) {
    const size_t n = bytes.size(), half = s.hold;
    const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    if (uffd < 0) {
      (void)!write(held, "u", 1);
      _exit(2);
    }
    const int fd = open(path.c_str(), O_WRONLY | s.flags);
    if (fd < 0) {
      (void)!write(held, "o", 1);
      _exit(3);
    }
    struct uffdio_api api = {};
    api.api = UFFD_API;
    char* buf = static_cast<char*>(
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    char* rest = static_cast<char*>(
        mmap(nullptr, n - half, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct uffdio_register reg = {};
    reg.range.start = reinterpret_cast<uintptr_t>(buf + half);
    reg.range.len = n - half;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(uffd, UFFDIO_API, &api) != 0 || buf == MAP_FAILED || rest == MAP_FAILED ||
        ioctl(uffd, UFFDIO_REGISTER, &reg) != 0)
      _exit(3);
    memcpy(buf, bytes.data(), half);
    memcpy(rest, bytes.data() + half, n - half);
    std::thread server([&] {
      struct pollfd p = {uffd, POLLIN, 0};
      struct uffd_msg msg;
      if (poll(&p, 1, 20000) != 1 || read(uffd, &msg, sizeof msg) != sizeof msg ||
          msg.event != UFFD_EVENT_PAGEFAULT)
        _exit(4);
      // a minute at most: a kov stuck waiting for it gets free
      char c;
      struct pollfd g = {go, POLLIN, 0};
      if (write(held, "h", 1) != 1 || poll(&g, 1, 60000) < 0 || (g.revents && read(go, &c, 1) < 0))
        _exit(5);
      struct uffdio_copy copy = {};
      copy.dst = reinterpret_cast<uintptr_t>(buf + half);
      copy.src = reinterpret_cast<uintptr_t>(rest);
      copy.len = n - half;
      if (ioctl(uffd, UFFDIO_COPY, &copy) != 0) _exit(6);
    });
    const ssize_t w = s.at < 0 ? write(fd, buf, n) : pwrite(fd, buf, n, s.at);
    server.join();
    _exit(w == static_cast<ssize_t>(n) ? 0 : 7);
  }

  pid_t pid_ = -1;
  int go_ = -1;
};

HeldWrite* g_held = nullptr;
std::thread g_releaser;
void ReleaseHeldWrite(const Vorn::stringEx&) { EXPECT_TRUE(g_held->Finish()) << "their write failed"; }
// Lets their write go on a while after kov has begun its commit.
void ReleaseHeldWriteLater(const Vorn::stringEx&) {
  g_releaser = std::thread([] {
    usleep(300000);
    EXPECT_TRUE(g_held->Finish()) << "their write failed";
  });
}

// Another program's write began before kov read the file and was still
// under way while kov read it: its times were stamped before the read and
// never move again. It ends before kov writes (before its commit, or while
// the commit waits for it); on every road its save stays.
TEST_F(OnePass, ASaveStillBeingWrittenWhileReadIsNotOverwritten) {
  std::string text, theirs;
  while (text.size() < (64u << 10)) text += "abc line \xc3\xa9\n";
  text.resize(text.rfind('\n', 64u << 10) + 1);
  text.resize(64u << 10, 'x');
  for (char c : text) theirs += c == 'l' ? 'L' : c;
  {
    HeldWrite probe;
    std::string why;
    Put(path_, text);
    if (!probe.Start(path_, theirs, WriteShape{0, 0, theirs.size() / 2}, why)) GTEST_SKIP() << why;
  }
  for (auto release : {&ReleaseHeldWrite, &ReleaseHeldWriteLater}) {
    for (const auto& args : Roads()) {
      const std::string what = args[0] + " " + args[1] +
                               (release == &ReleaseHeldWrite ? "" : ", ending during the commit");
      const Outcome o = Run(text, args, [&](Kov::Settings& s) {
        HeldWrite w;
        std::string why;
        if (!w.Start(path_, theirs, WriteShape{0, 0, theirs.size() / 2}, why)) {
          ADD_FAILURE() << why;
          return -1;
        }
        usleep(300000);   // their stamps lie well before kov's read
        g_held = &w;
        Kov::IMPL::beforeCommit = release;
        const int rc = Kov::Run(s);
        Kov::IMPL::beforeCommit = nullptr;
        if (g_releaser.joinable()) g_releaser.join();
        return rc;
      });
      EXPECT_TRUE(o.file == theirs) << what << ": their save is gone";
      EXPECT_EQ(1, o.rc) << what;
      EXPECT_NE(std::string::npos, o.err.find("[ERROR] can't write to file: " + path_)) << what;
      EXPECT_NE(std::string::npos, o.err.find("changed while it was read")) << what;
    }
  }
}

// File systems of the test's own, mounted in a folder of its own and
// unmounted at the end (the loop device goes with its mount).
class Mounts {
 public:
  // A tmpfs or an ext4 image on a loop device at dir/type; "" with why when
  // none can be mounted here. No blocks kept for root: every user may fill it.
  std::string Mount(const std::string& dir, const std::string& type, std::string& why) {
    const std::string at = dir + "/" + type, log = dir + "/mount.log";
    std::string cmd = "mkdir -p " + at + " && ";
    if (type == "ext4")
      cmd += "truncate -s 32M " + dir + "/ext4.img && mkfs.ext4 -q -F -m 0 " + dir +
             "/ext4.img && mount -o loop " + dir + "/ext4.img " + at;
    else
      cmd += "mount -t tmpfs -o size=32m kov_test " + at;
    if (system((cmd + " >" + log + " 2>&1").c_str()) != 0) {
      why = "no " + type + " can be mounted here: " + Get(log);
      return "";
    }
    points_.push_back(at);
    return at;
  }

  ~Mounts() {
    for (const std::string& at : points_) {
      if (umount2(at.c_str(), 0) != 0) {
        EXPECT_EQ(0, umount2(at.c_str(), MNT_DETACH)) << at;
      }
    }
  }

 private:
  std::vector<std::string> points_;
};

// Another program's write past the file's end (an append, a pwrite at its
// size, no byte of it in yet), or its direct write over the file held
// half-way, under way while kov reads and ending while kov's commit waits:
// on tmpfs and ext4, on every road, their save stays and kov says so.
TEST_F(OnePass, AWriteInFlightPastTheEndOrDirectIsNotLost) {
  std::string text, theirs, tail;
  while (text.size() < (64u << 10)) text += "abc line \xc3\xa9\n";
  text.resize(text.rfind('\n', 64u << 10) + 1);
  text.resize(64u << 10, 'x');
  for (char c : text) theirs += c == 'l' ? 'L' : c;
  while (tail.size() < (8u << 10)) tail += "their appended line\n";
  tail.resize(8u << 10);
  const off_t end = static_cast<off_t>(text.size());
  // what is written, and what the file must hold in the end
  const struct {
    const char* what;
    WriteShape shape;
    const std::string& bytes;
    std::string want;
  } writes[] = {
      {"an append", {O_APPEND, -1, 0}, tail, text + tail},
      {"a pwrite at the size", {0, end, 0}, tail, text + tail},
      {"a direct write over it, held half-way", {O_DIRECT, 0, text.size() / 2}, theirs, theirs},
  };
  Mounts mounts;
  const std::string home = dir_;
  int ran = 0;
  for (const std::string fs : {"tmpfs", "ext4"}) {
    std::string why;
    const std::string at = mounts.Mount(home, fs, why);
    if (at.empty()) {
      std::cout << "[  SKIPPED ] " << fs << ": " << why << std::endl;
      continue;
    }
    path_ = at + "/f.txt";
    for (const auto& w : writes) {
      const std::string& bytes = w.bytes;
      const std::string& want = w.want;
      {
        HeldWrite probe;
        Put(path_, text);
        if (!probe.Start(path_, bytes, w.shape, why)) {
          std::cout << "[  SKIPPED ] " << fs << ", " << w.what << ": " << why << std::endl;
          continue;
        }
      }
      ++ran;
      // a set-user-ID file is waited on otherwise: two roads are enough
      for (size_t r = 0; r < Roads().size() + 2; ++r) {
        const bool setId = r >= Roads().size();
        const auto& args = Roads()[setId ? r - Roads().size() : r];
        const std::string what = fs + ", " + w.what + ": " + args[0] + " " + args[1] +
                                 (setId ? ", set-user-ID" : "");
        const Outcome o = Run(text, args, [&](Kov::Settings& s) {
          EXPECT_EQ(0, chmod(path_.c_str(), setId ? 04644 : 0644));
          // on disk, so that a direct write over it is an overwrite
          const int fd = open(path_.c_str(), O_RDONLY);
          EXPECT_EQ(0, fsync(fd));
          close(fd);
          HeldWrite held;
          std::string why;
          if (!held.Start(path_, bytes, w.shape, why)) {
            ADD_FAILURE() << why;
            return -1;
          }
          usleep(50000);   // their stamps lie before kov's read
          g_held = &held;
          Kov::IMPL::beforeCommit = &ReleaseHeldWriteLater;
          const int rc = Kov::Run(s);
          Kov::IMPL::beforeCommit = nullptr;
          if (g_releaser.joinable()) g_releaser.join();
          return rc;
        });
        EXPECT_TRUE(o.file == want) << what << ": their save is gone";
        EXPECT_EQ(1, o.rc) << what;
        EXPECT_NE(std::string::npos, o.err.find("changed while it was read")) << what << "\n"
                                                                             << o.err;
      }
    }
  }
  path_ = home + "/f.txt";
  if (!ran) GTEST_SKIP() << "no write can be held in flight here";
}

// A file with the set-user-ID and set-group-ID bits, another user's and
// writable by its group, run on by that user, by a member of the group and
// by root, on tmpfs and ext4; a file with capabilities, run on by root; a
// plain file run on by a member of its group; each with an ACL and an
// extended attribute: a run that changes no byte leaves the bits, the
// capabilities, the ACL and the attribute, and a refused one the
// modification time too (neither the wait for writes in flight nor the room
// taken for growth may count as a write), the device full included; a save
// keeps the bits as a write by that user does (the kernel drops them for
// all but root).
const uid_t kOwner = 65534, kMember = 65533;
int g_signal = 0;
const char kAcl[] = "system.posix_acl_access", kAttr[] = "user.kov_test";
std::string Xattr(const std::string& path, const char* name) {
  char v[256];
  const ssize_t n = getxattr(path.c_str(), name, v, sizeof v);
  return n < 0 ? std::string() : std::string(v, static_cast<size_t>(n));
}
// An access ACL as mode gives it, with one more user allowed to read.
std::string AclOf(mode_t mode) {
  std::string a;
  const auto add = [&a](uint16_t tag, uint16_t perm, uint32_t id) {
    a.append(reinterpret_cast<const char*>(&tag), 2);
    a.append(reinterpret_cast<const char*>(&perm), 2);
    a.append(reinterpret_cast<const char*>(&id), 4);
  };
  const uint32_t version = 2;
  a.append(reinterpret_cast<const char*>(&version), 4);
  add(0x01, (mode >> 6) & 7, ~0u);     // owner
  add(0x02, 4, 65532);                 // one more user
  add(0x04, (mode >> 3) & 7, ~0u);     // group
  add(0x10, (mode >> 3) & 7, ~0u);     // mask
  add(0x20, mode & 7, ~0u);            // others
  return a;
}
bool HasCapabilities(const std::string& path) {
  return getxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
}
void RenameAway(const Vorn::stringEx& path) {
  const std::string p(path.c_str(), path.size());
  EXPECT_EQ(0, rename(p.c_str(), (p + ".moved").c_str()));
}

TEST_F(OnePass, ARunThatChangesNoByteKeepsTheModeCapabilitiesAndTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file is given to another user";
  std::string text;
  while (text.size() < 3000) text += "one abc two abc three\n";
  // a match at the head of every other page, a hole in each page between
  std::string sparse;
  for (int i = 0; i < 40; ++i) sparse += "abc" + std::string(4093, '.') + std::string(4096, '\0');
  const time_t kPast = 1000000000;
  const mode_t kMode = 06775;
  const struct {
    const char* what;
    std::vector<std::string> args;
    rlim_t limit;        // a file size limit during the run
    bool full;           // the device full
    bool sparse;         // a file with holes, the device left with less room than they take
    bool renamed;        // the path renamed away once kov has waited
    int rc;
    bool saved;          // the bytes change
  } cases[] = {
      {"nothing to change", {"-any"}, 0, false, false, false, 1, false},
      {"no room to grow", {"-f:abc", "-t:LONGER TEXT"}, 3000, false, false, false, 1, false},
      {"no room to grow on a full device", {"-f:abc", "-t:abcdefghijklmnopqrstuvwxyz"}, 0, true,
       false, false, 1, false},
      // a replacement that shifts the bytes writes into every hole after it
      {"no room for the holes on a nearly full device", {"-f:abc", "-t:abcdefghijklmnopqrstuvwxyz"},
       0, true, true, false, 1, false},
      {"renamed away meanwhile", {"-f:abc", "-t:XYZ"}, 0, false, false, true, 1, false},
      {"saved", {"-f:abc", "-t:XYZ"}, 0, false, false, false, 0, true},
  };
  Mounts mounts;
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  for (const std::string fs : {"tmpfs", "ext4"}) {
    std::string why;
    const std::string at = mounts.Mount(dir_, fs, why);
    if (at.empty()) {
      std::cout << "[  SKIPPED ] " << fs << ": " << why << std::endl;
      continue;
    }
    ASSERT_EQ(0, chmod(at.c_str(), 0777));
    const std::string path = at + "/f.txt", moved = path + ".moved";
    // root, the owner, a member of the group; root on a file with
    // capabilities; a member of the group on a file with neither, whose
    // times only its owner may put back; root on a file with neither
    for (int who = 0; who < 6; ++who) {
      const bool caps = who == 3, plain = who >= 4;
      const mode_t mode = caps ? 0755 : plain ? 0664 : kMode;
      const uid_t uid = who == 1 ? kOwner : who == 2 || who == 4 ? kMember : 0;
      for (const auto& c : cases) {
        const std::string what =
            fs + (who == 1 ? ", by the owner, " : who == 2 ? ", by a member of its group, "
                  : caps   ? ", with capabilities, by root, "
                  : who == 4 ? ", no set-ID bits, by a member of its group, "
                  : plain  ? ", no set-ID bits, by root, "
                           : ", by root, ") + c.what;
        unlink(moved.c_str());
        const std::string& body = c.sparse ? sparse : text;
        Put(path, body);
        if (c.sparse) {
          const int fd = open(path.c_str(), O_RDWR);
          ASSERT_GE(fd, 0);
          for (size_t hole = 4096; hole < body.size(); hole += 8192)
            ASSERT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                   static_cast<off_t>(hole), 4096)) << what;
          close(fd);
        }
        ASSERT_EQ(0, chown(path.c_str(), kOwner, kOwner));
        ASSERT_EQ(0, chmod(path.c_str(), mode));
        if (caps) {
          // version 2: CAP_NET_BIND_SERVICE permitted and effective
          const uint32_t cap[5] = {0x02000001, 1u << 10, 0, 0, 0};
          if (setxattr(path.c_str(), "security.capability", cap, sizeof cap, 0) != 0) {
            std::cout << "[  SKIPPED ] " << what << ": no capabilities can be set here: "
                      << strerror(errno) << std::endl;
            continue;
          }
        }
        // where the file system takes them
        const std::string acl = AclOf(mode);
        const bool withAcl = setxattr(path.c_str(), kAcl, acl.data(), acl.size(), 0) == 0;
        const bool withAttr = setxattr(path.c_str(), kAttr, "kept", 4, 0) == 0;
        const std::string aclBefore = Xattr(path, kAcl);
        const struct timespec past[2] = {{kPast, 0}, {kPast, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), past, 0));
        const std::string filler = at + "/filler";
        // in two passes: the blocks a large write leaves are taken too; where
        // sparse, 120 KiB are set free again, room for the growth, not the holes
        const std::string pad = at + "/pad";
        if (c.full)
          (void)!system((
              (c.sparse ? "dd if=/dev/zero of=" + pad + " bs=1k count=120 >/dev/null 2>&1; " : "") +
              "dd if=/dev/zero of=" + filler + " bs=1M >/dev/null 2>&1; sync; dd " +
              "if=/dev/zero of=" + filler + "2 bs=1k >/dev/null 2>&1; rm -f " + pad + "; sync")
                            .c_str());
        struct stat before;
        ASSERT_EQ(0, stat(path.c_str(), &before)) << what;
        const pid_t pid = fork();
        if (pid == 0) {
          const int null = open("/dev/null", O_WRONLY);
          dup2(null, 1);
          dup2(null, 2);
          if (uid && (setgroups(0, nullptr) != 0 || setresgid(kOwner, kOwner, kOwner) != 0 ||
                      setresuid(uid, uid, uid) != 0))
            _exit(100);
          if (c.limit) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit l;
            getrlimit(RLIMIT_FSIZE, &l);
            l.rlim_cur = c.limit;
            if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(101);
          }
          if (c.renamed) Kov::IMPL::afterWait = &RenameAway;
          std::vector<std::string> args = {"kov", path, "-encin:UTF-8", "-encout:UTF-8"};
          args.insert(args.end(), c.args.begin(), c.args.end());
          RunKovAndExit(args);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        if (c.full) {
          unlink(filler.c_str());
          unlink((filler + "2").c_str());
        }
        ASSERT_TRUE(WIFEXITED(status)) << what;
        EXPECT_EQ(c.rc, WEXITSTATUS(status)) << what;
        const std::string& left = c.renamed ? moved : path;
        struct stat st;
        ASSERT_EQ(0, stat(left.c_str(), &st)) << what;
        if (c.saved) {
          EXPECT_NE(body, Get(left)) << what;
          if (!caps) {
            EXPECT_EQ(uid ? mode & 0777 : mode, st.st_mode & 07777) << what;
          }
          continue;
        }
        EXPECT_TRUE(body == Get(left)) << what << ": the bytes changed";
        // where a write leaves no mark the pass is tried, and a failure puts
        // back all but the blocks it gave to holes
        if (!(c.sparse && who == 5)) {
          EXPECT_EQ(before.st_blocks, st.st_blocks) << what << ": the blocks taken changed";
        }
        EXPECT_EQ(mode, st.st_mode & 07777) << what << ": the mode changed";
        if (caps) {
          EXPECT_TRUE(HasCapabilities(left)) << what << ": the capabilities are gone";
        }
        if (withAcl) {
          EXPECT_TRUE(aclBefore == Xattr(left, kAcl)) << what << ": the ACL changed";
        }
        if (withAttr) {
          EXPECT_EQ("kept", Xattr(left, kAttr)) << what << ": the extended attribute changed";
        }
        if (c.rc != 0 && std::string(c.args[0]) != "-any") {
          EXPECT_EQ(kPast, st.st_mtime) << what << ": the modification time moved";
        }
      }
    }
  }
}

// A signal that would end the run, sent once kov has waited for writes in
// flight (which moves the times) and before it compares: the run ends by
// that signal with the file as it was, times included, or saved.
void RaiseAtWait(const Vorn::stringEx&) { raise(g_signal); }

TEST_F(OnePass, ASignalFromTheWaitOnLeavesTheTimesOrSaves) {
  std::string text;
  while (text.size() < 3000) text += "one abc two abc three\n";
  const std::string saved = Replaced(text, "abc", "XYZ");
  const time_t kPast = 1000000000;
  Mounts mounts;
  for (const std::string fs : {"tmpfs", "ext4"}) {
    std::string why;
    const std::string at = mounts.Mount(dir_, fs, why);
    if (at.empty()) {
      std::cout << "[  SKIPPED ] " << fs << ": " << why << std::endl;
      continue;
    }
    const std::string path = at + "/f.txt";
    // the faults' signals too, when sent: a real fault still acts at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP}) {
      const std::string what = fs + ", " + strsignal(sig);
      Put(path, text);
      const struct timespec past[2] = {{kPast, 0}, {kPast, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), past, 0));
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        g_signal = sig;
        signal(sig, SIG_DFL);   // no sanitizer's report in its place
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        Kov::IMPL::afterWait = &RaiseAtWait;
        std::vector<std::string> args = {"kov", path, "-encin:UTF-8", "-encout:UTF-8", "-f:abc",
                                         "-t:XYZ"};
        RunKovAndExit(args);
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
          << what << ": the run did not end by the signal (status " << status << ")";
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      const std::string now = Get(path);
      if (now == saved) continue;
      EXPECT_TRUE(now == text) << what << ": neither the old bytes nor the new";
      EXPECT_EQ(kPast, st.st_mtime) << what << ": the modification time moved";
    }
  }
}

// kov f.txt args... with the encodings given, in a child whose standard
// streams go to dir/out and dir/err; before runs first in the child. The
// child's wait status.
int RunInChild(const std::string& dir, const std::string& path, std::vector<std::string> args,
               const std::function<void()>& before) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(103);
    before();
    args.insert(args.begin(), {"kov", path, "-encin:UTF-8", "-encout:UTF-8"});
    RunKovAndExit(args);
  }
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  return status;
}

// A check for capabilities that fails (EIO) counts as finding some: on a
// full ext4, a growth refused for want of room leaves the capabilities of
// the file run on by root, with its bytes and times.
TEST_F(OnePass, ACapabilityCheckThatFailsCountsAsCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: to give a file capabilities and to mount";
  Mounts mounts;
  std::string why;
  const std::string at = mounts.Mount(dir_, "ext4", why);
  if (at.empty()) GTEST_SKIP() << why;
  std::string text;
  while (text.size() < 3000) text += "one abc two abc three\n";
  const std::string path = at + "/f.txt";
  Put(path, text);
  // version 2: CAP_NET_BIND_SERVICE permitted and effective
  const uint32_t cap[5] = {0x02000001, 1u << 10, 0, 0, 0};
  if (setxattr(path.c_str(), "security.capability", cap, sizeof cap, 0) != 0)
    GTEST_SKIP() << "no capabilities can be set here: " << strerror(errno);
  const time_t kPast = 1000000000;
  const struct timespec past[2] = {{kPast, 0}, {kPast, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), past, 0));
  // full: the blocks a large write leaves are taken too
  const std::string filler = at + "/filler";
  (void)!system(("dd if=/dev/zero of=" + filler + " bs=1M >/dev/null 2>&1; sync; dd if=/dev/zero of=" +
                 filler + "2 bs=1k >/dev/null 2>&1; sync")
                    .c_str());
  const int status = RunInChild(dir_, path, {"-f:abc", "-t:abcdefghijklmnopqrstuvwxyz"},
                                [] { g_xattrError = EIO; });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(1, WEXITSTATUS(status)) << Get(dir_ + "/err");
  EXPECT_NE(std::string::npos, Get(dir_ + "/err").find("[ERROR] can't write to file: " + path))
      << Get(dir_ + "/err");
  EXPECT_TRUE(text == Get(path)) << "the bytes changed";
  EXPECT_TRUE(HasCapabilities(path)) << "the capabilities are gone";
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(kPast, st.st_mtime) << "the modification time moved";
}

// Two pages change; the write of the second fails (EIO), and so does the
// put-back of the first; a SIGTERM comes once kov has waited for writes
// in flight, while every signal is held. kov says what it could not write
// back, then the signal ends it, as the run without the signal says it.
// A fault's signal sent with kill goes to the library's fatal handler,
// which ends the run with 255 once the report is out.
void FailWritesAndRaiseAtWait(const Vorn::stringEx&) {
  g_pwriteFailsFrom = 2;
  if (g_signal) raise(g_signal);
}

TEST_F(OnePass, AFailedPutBackIsReportedBeforeAHeldSignalEndsTheRun) {
  const std::string text = "abc\n" + std::string(8200, 'x') + "\nabc\n";
  for (int sig : {0, SIGTERM, SIGSEGV, SIGTRAP}) {
    const std::string what = sig ? strsignal(sig) : "no signal";
    Put(path_, text);
    const int status = RunInChild(dir_, path_, {"-f:abc", "-t:XYZ"}, [sig] {
      g_signal = sig;
      Kov::IMPL::afterWait = &FailWritesAndRaiseAtWait;
    });
    if (sig == SIGSEGV || sig == SIGTRAP) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255)
          << what << ": the fatal handler did not end the run (status " << status << ")";
    } else if (sig) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
          << what << ": the run did not end by the signal (status " << status << ")";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << what << ": status " << status;
    }
    const std::string err = Get(dir_ + "/err");
    EXPECT_NE(std::string::npos, err.find("[ERROR] can't write to file: " + path_)) << what << ": " << err;
    EXPECT_NE(std::string::npos,
              err.find("@ the original content could not be written back: Input/output error"))
        << what << ": " << err;
  }
}

// A failed commit with no signal held that would end the run: the hold
// ends before the report, so a reader that stops reading (its pipe full)
// does not keep the run from ending by a signal sent meanwhile. Signals
// that end nothing (ignored, or that ignore by default) come at the wait
// and are held: they keep no hold. The child's report is seen under way
// when it sleeps in write(2, ...).
bool InReportWrite(pid_t pid, bool& readable) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  readable = static_cast<bool>(std::getline(f, line));
  return line.compare(0, 6, "1 0x2 ") == 0;
}

TEST_F(OnePass, AStalledReportLeavesTheRunToASignal) {
  const std::string text = "abc\n" + std::string(8200, 'x') + "\nabc\n";
  const struct {
    int atWait, sent;
  } cases[] = {{0, SIGTERM}, {SIGWINCH, SIGINT}, {SIGCHLD, SIGTERM}, {SIGUSR1, SIGTERM}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.atWait ? strsignal(c.atWait) : "nothing") + " at the wait, " +
                             strsignal(c.sent) + " sent";
    Put(path_, text);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // full: the report's first write sleeps
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
    const std::string block(4096, 'z');
    while (write(fds[1], block.data(), block.size()) > 0) {}
    while (write(fds[1], block.data(), 1) > 0) {}
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, 0));
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0 || dup2(fds[1], 2) < 0) _exit(103);
      signal(SIGUSR1, SIG_IGN);
      g_signal = c.atWait;
      Kov::IMPL::afterWait = &FailWritesAndRaiseAtWait;
      std::vector<std::string> args = {"kov", path_, "-encin:UTF-8", "-encout:UTF-8", "-f:abc", "-t:XYZ"};
      RunKovAndExit(args);
    }
    ASSERT_GE(pid, 0);
    close(fds[1]);
    // generous bounds: at load the child may be slow to get there or to go
    bool readable = true, there = false;
    int status = 0;
    for (int i = 0; i < 6000 && readable && !(there = InReportWrite(pid, readable)); ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      usleep(10000);
    }
    if (!readable) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(fds[0]);
      GTEST_SKIP() << "a child's system call cannot be seen here";
    }
    ASSERT_TRUE(there) << what << ": the report's write was not reached";
    ASSERT_EQ(0, kill(pid, c.sent));
    pid_t ended = 0;
    for (int i = 0; i < 6000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (ended != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << what << ": the run went on 60 s past the signal, its report stalled";
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sent)
          << what << ": the run did not end by the signal (status " << status << ")";
    }
    close(fds[0]);   // unread to the end
  }
}

// A file with no match is never opened for writing, however large.
TEST_F(OnePass, NoMatchNeverOpensTheFileForWriting) {
  std::string big;
  for (int i = 0; big.size() < (12u << 20); ++i) big += "lorem ipsum \xd0\xbc\xd0\xb8\xd1\x80 fo o\n";
  Put(path_, big);
  const int in = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, path_.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  const Outcome o = RunOn(big, {"-f:foo", "-t:bar", "-trc"});
  EXPECT_EQ(1, o.rc);
  EXPECT_FALSE(o.touched);
  EXPECT_EQ(big.size(), o.file.size());
  // RunOn wrote the file itself first: one close after writing, no more
  char events[4096];
  int closes = 0;
  for (ssize_t n; (n = read(in, events, sizeof(events))) > 0;) {
    for (char* p = events; p < events + n;) {
      const struct inotify_event* e = reinterpret_cast<struct inotify_event*>(p);
      if (e->mask & IN_CLOSE_WRITE) ++closes;
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  close(in);
  EXPECT_EQ(1, closes);
}

// The bytes in memory stay within the file's and a bound (the peak
// resident size, reset before the run). Not under the sanitizers: they
// keep freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST_F(OnePass, DISABLED_PeakMemoryStaysSmall) {}
#else
long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field) + 1);
  return -1;
}

TEST_F(OnePass, PeakMemoryStaysSmall) {
  {
    std::ofstream f(path_, std::ios::binary);
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += "foo bar \xd0\xbc\xd0\xb8\xd1\x80 foo\n";
    for (int i = 0; i < 64; ++i) f << block;
  }
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";   // the peak resident size starts again from here
  clear.close();
  if (!clear || StatusKiB("VmHWM:") < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const long before = StatusKiB("VmRSS:");
  for (const auto& road : {std::make_pair("-f:foo", "-t:baz"), std::make_pair("-f:baz", "-t:b")}) {
    std::vector<std::string> args = {"kov", path_, road.first, road.second, "-encin:UTF-8",
                                     "-encout:UTF-8", "-encarg:UTF-8"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Kov::Settings s;
    int rc = 0;
    ASSERT_TRUE(Kov::ParseSettings(static_cast<int>(args.size()), argv.data(), s, rc));
    EXPECT_EQ(0, Kov::Run(s));
  }
  const long grew = StatusKiB("VmHWM:") - before;
  EXPECT_LT(grew, 64 * 1024 * 5 / 4 + 64 * 1024) << "KiB over the resident size before the run";
}
#endif

}  // namespace
