// CSysFile: open family, share locks, counted release, i/o and record locks.
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <utime.h>

#include <functional>

#include <sstream>

#include "strace_helpers.h"
#include "files_helpers.h"
#include "log/log.h"

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class SysFileTest : public vnft::TempDir {};

std::string Num(long v) { return std::to_string(v); }

bool FdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// ---- open family and share locks ---------------------------------------------

TEST_F(SysFileTest, ConflictingShareModeFailsAtOnceAndCopiesDoNot) {
  Put("f", "data");
  const std::string p = Path("f");
  CSysFile first;
  first.Open(p.c_str(), O_RDONLY, 0, kShareExclusive, 0666, 0);

  struct Case {
    uint32_t share;
    const char* word;
  } cases[] = {{kShareRead, "shared"}, {kShareExclusive, "exclusive"}};
  for (const Case& c : cases) {
    CSysFile second;
    auto r = CatchExp<sysfileExp>(
        [&] { second.Open(p.c_str(), O_RDONLY, 0, c.share, 0666, 0); });
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.msg, "SetShareMode - failed set file sharing mode\n"
                     "  file path    = " + p + "\n"
                     "  sharing mode = " + c.word + "\n"
                     "  error code   = " + Num(EWOULDBLOCK) + "\n"
                     "  error desc   = sharing mode conflict");
    EXPECT_FALSE(second.IsOpen());
  }

  // A copy and a duplicate share the open file description and its lock.
  CSysFile copy(first);
  CSysFile dup = first.Duplicate();
  EXPECT_EQ(::flock(dup.GetFd(), LOCK_EX | LOCK_NB), 0);
  char b[4];
  EXPECT_EQ(first.Read(b, 4), 4u);

  // No lock at all (share mode 0 or 3) never conflicts.
  CSysFile free0(p.c_str(), O_RDONLY, 0, 0), free3(p.c_str(), O_RDONLY, 3, 0);
  EXPECT_TRUE(free0.IsOpen() && free3.IsOpen());
}

TEST_F(SysFileTest, SharedOpensCoexistExclusiveConflicts) {
  Put("f", "x");
  const stringEx p(Path("f").c_str());
  CSysFile a, b, c;
  a.Open(p, O_RDONLY, 0, kShareRead, 0666, 0);
  b.Open(p, O_RDONLY, 0, kShareRead, 0666, 0);
  auto r = CatchExp<sysfileExp>([&] { c.Open(p, O_RDWR, 0, kShareExclusive, 0666, 0); });
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.msg.find("  sharing mode = exclusive\n"), std::string::npos);
}

TEST_F(SysFileTest, OpenFailures) {
  Put("f", "x");
  CSysFile h;
  h.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
  const int held = h.GetFd();

  // Empty name: resolution fails, the handle keeps its descriptor.
  auto r = CatchExp<sysfileExp>([&] { h.Open(stringEx(), O_RDONLY, 0, 0, 0666, 0); });
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.msg, "CSysFile::Open - failed determine the file path to open\n"
                   "  file name  = \n"
                   "@ CDir::ConvToFullPath - nothing to convert");
  EXPECT_EQ(h.GetFd(), held);
  EXPECT_EQ(S(h.GetPath()), "");

  // Empty path unchanged: open(2) fails with ENOENT.
  r = CatchExp<sysfileExp>([&] { h.OpenPath(stringEx(), O_RDONLY, 0, 0, 0666, 0); });
  EXPECT_EQ(r.msg, "PosixOpenFile - failed open specified file\n"
                   "  file path  = \n"
                   "  error code = " + Num(ENOENT) + "\n"
                   "  error desc = file dose not exists or can't be created");

  // A missing file is named by its absolute path.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  r = CatchExp<sysfileExp>([&] { h.Open(stringEx("sub/../missing"), O_RDONLY, 0, 0, 0666, 0); });
  EXPECT_NE(r.msg.find("  file path  = " + dir_ + "/missing\n"), std::string::npos) << r.msg;
  ASSERT_EQ(chdir("/"), 0);

  // An errno the table lacks.
  r = CatchExp<sysfileExp>(
      [&] { h.OpenPath(stringEx((Path("f") + "/x").c_str()), O_RDONLY, 0, 0, 0666, 0); });
  EXPECT_NE(r.msg.find("  error desc = path is not a directory"), std::string::npos);
  EXPECT_TRUE(FdOpen(held));
}

TEST_F(SysFileTest, OpenSetsCloseOnExecAndStoresPaths) {
  Put("f", "x");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  CSysFile a, b, w;
  a.Open(stringEx("./f"), O_RDONLY, 0, 0, 0666, 0);
  b.OpenPath(stringEx("f"), O_RDONLY, 0, 0, 0666, 0);
  w.Open(wstringEx(L"f"), O_RDONLY, 0, 0, 0666, 0);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(S(a.GetPath()), dir_ + "/f");
  EXPECT_EQ(S(b.GetPath()), "f");
  EXPECT_EQ(S(w.GetPath()), dir_ + "/f");
  EXPECT_TRUE(::fcntl(a.GetFd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(SysFileTest, DirectIoFallsBackWithOneDebugRecord) {
  Put("f", "x");
  std::ostringstream records;
  CRefPtr<CLog> log(new CLog(CLog::kLevelDebug, 4096));
  log->PushLogger(CRefPtr<ILogger>(new CStreamLogger(records)));
  CLog::SetInstance(log);
  CSysFile d;
  d.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, O_DIRECT);
  CLog::SetInstance(CRefPtr<CLog>());
  EXPECT_TRUE(d.IsOpen());
  char b[2];
  EXPECT_EQ(d.Read(b, 2), 1u);  // an unaligned buffer works
  const std::string text = records.str();
  EXPECT_NE(text.find("(util.sysfile)"), std::string::npos) << text;
  EXPECT_NE(text.find("PosixOpenFile - failed set direct io (no buffer) access mode\n"
                      "  file path = " + Path("f") + "\n"),
            std::string::npos)
      << text;
}

// ---- counted release, console forms, disclaim, duplicate ---------------------------

TEST_F(SysFileTest, CountedReleaseClosesWithTheLastHolder) {
  Put("f", "x");
  int fd;
  {
    CSysFile a;
    a.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
    fd = a.GetFd();
    CSysFile b(a);
    a.Close();
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(S(a.GetPath()), "");
    EXPECT_TRUE(FdOpen(fd));
    // Re-opening a handle shared with a copy leaves the copy its descriptor.
    CSysFile c(b);
    c.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
    EXPECT_NE(c.GetFd(), fd);
    EXPECT_TRUE(FdOpen(fd));
    a.Close();  // closed handle: nothing happens

    // Assignment shares the other's descriptor and releases its own.
    const int cfd = c.GetFd();
    a = c;
    c = b;
    EXPECT_EQ(a.GetFd(), cfd);
    EXPECT_EQ(c.GetFd(), fd);
    a = a;
    a = CSysFile();
    EXPECT_FALSE(FdOpen(cfd));
  }
  EXPECT_FALSE(FdOpen(fd));
}

TEST_F(SysFileTest, ConsoleHandlesNeverCloseTheirDescriptor) {
  {
    CSysFile out;
    out.Open(kConsoleOut);
    EXPECT_EQ(out.GetFd(), 1);
    auto r = CatchExp<sysfileExp>([&] { out.Disclaim(); });
    EXPECT_EQ(r.code, 37);
    EXPECT_EQ(r.msg, "CSysFile::Disclaim - ownership check failed");
    CSysFile dup = out.Duplicate();
    EXPECT_GT(dup.GetFd(), 2);
    out.Close();
  }
  EXPECT_TRUE(FdOpen(1));

  for (int bad : {3, -1}) {
    CSysFile h;
    h.Open(stringEx(("/dev/null")), O_RDONLY, 0, 0, 0666, 0);
    int fd = h.GetFd();
    auto r = CatchExp<sysfileExp>([&] { h.Open(bad); });
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.msg, "CSysFile::Open - unknown console type: " + Num(bad));
    EXPECT_FALSE(h.IsOpen());
    EXPECT_FALSE(FdOpen(fd));
  }
}

TEST_F(SysFileTest, DisclaimAndDuplicate) {
  Put("f", "x");
  CSysFile a;
  a.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
  {
    CSysFile copy(a);
    EXPECT_EQ(CatchExp<sysfileExp>([&] { a.Disclaim(); }).code, 37);
  }
  int fd;
  {
    CSysFile only;
    only.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
    fd = only.Disclaim();
  }
  EXPECT_TRUE(FdOpen(fd));
  ::close(fd);

  CSysFile closed;
  EXPECT_EQ(CatchExp<sysfileExp>([&] { closed.Disclaim(); }).code, 37);
  auto r = CatchExp<sysfileExp>([&] { closed.Duplicate(); });
  EXPECT_EQ(r.code, 36);
  EXPECT_EQ(r.msg, "CSysFile::Duplicate - failed duplicate file descriptor\n"
                   "  file path  = \n"
                   "  error code = " + Num(EBADF) + "\n"
                   "  error desc = invalid file descriptor");
  CSysFile d = a.Duplicate();
  EXPECT_EQ(S(d.GetPath()), S(a.GetPath()));
  EXPECT_FALSE(::fcntl(d.GetFd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(SysFileTest, CloseFailureIsDroppedDuringUnwinding) {
  Put("f", "x");
  bool caughtFirst = false;
  try {
    CSysFile a;
    a.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
    ::close(a.GetFd());  // the handle's close will fail with EBADF
    throw dirExp(stringEx("first"), 1);
  } catch (const dirExp& e) {
    caughtFirst = S(e.m_strMsg) == "first";
  }
  EXPECT_TRUE(caughtFirst);

  CSysFile b;
  b.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
  ::close(b.GetFd());
  auto r = CatchExp<sysfileExp>([&] { b.Close(); });
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.msg, "CSysFile::__Close - error close file descriptor\n"
                   "  sys error  = " + Num(EBADF) + "\n"
                   "  error desc = invalid file descriptor");
  EXPECT_FALSE(b.IsOpen());
}

// ---- input and output ----------------------------------------------------------------

TEST_F(SysFileTest, ReadWriteSeekSizeResize) {
  CSysFile f;
  f.Open(stringEx(Path("f").c_str()), O_RDWR, O_CREAT, kShareExclusive, 0666, 0);
  EXPECT_EQ(f.Write("hello world", 11), 11u);
  EXPECT_EQ(f.Write("", 0), 0u);
  f.SeekFromBegin(6);
  EXPECT_EQ(f.GetSize(), 11);
  EXPECT_EQ(f.GetPosition(), 6);
  char b[32];
  EXPECT_EQ(f.Read(b, sizeof b), 5u);  // more than remains
  EXPECT_EQ(std::string(b, 5), "world");
  EXPECT_EQ(f.Read(b, sizeof b), 0u);  // end of file

  f.SeekFromBegin(5);
  f.ResizeToCurrentPos();
  EXPECT_EQ(Get("f"), "hello");
  EXPECT_EQ(f.GetPosition(), 5);
  f.SeekFromEnd(3);  // past the end is no error
  f.ResizeToCurrentPos();
  EXPECT_EQ(Get("f"), std::string("hello\0\0\0", 8));
  f.SeekFromCurrent(-8);
  f.ResizeToCurrentPos();
  EXPECT_EQ(f.GetSize(), 0);
  f.Flush();

  auto r = CatchExp<sysfileExp>([&] { f.SeekFromBegin(-1); });
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.msg, "PosixSeekFile - error seek file pointer\n"
                   "  sys error  = " + Num(EINVAL) + "\n"
                   "  error desc = invalide argument, or the resulting file offset would be "
                   "negative for the file");
}

TEST_F(SysFileTest, IoFailures) {
  CSysFile closed;
  char b[4];
  struct {
    int code;
    std::function<void()> op;
    const char* first;
  } cases[] = {
      {7, [&] { closed.Read(b, 4); }, "CSysFile::Read - failed reading file"},
      {9, [&] { closed.Write(b, 4); }, "CSysFile::Write - failed writing file"},
      {15, [&] { closed.Flush(); }, "CSysFile::Flush - failed flush the file"},
  };
  for (auto& c : cases) {
    auto r = CatchExp<sysfileExp>(c.op);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, std::string(c.first) + "\n  file path  = \n  error code = " + Num(EBADF) +
                         "\n  error desc = invalid file descriptor");
  }

  // A full device; a pipe without reader (SIGPIPE ignored); seeking a pipe.
  CSysFile full;
  full.OpenPath(stringEx("/dev/full"), O_WRONLY, 0, 0, 0666, 0);
  auto r = CatchExp<sysfileExp>([&] { full.Write("x", 1); });
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.msg, "CSysFile::Write - failed writing file\n  file path  = /dev/full\n"
                   "  error code = " + Num(ENOSPC) + "\n"
                   "  error desc = there was no free space remaining on the device containing "
                   "the file");

  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ::close(p[0]);
  CSysFile w;
  w.OpenPath(stringEx(("/proc/self/fd/" + Num(p[1])).c_str()), O_WRONLY, 0, 0, 0666, 0);
  ::close(p[1]);
  r = CatchExp<sysfileExp>([&] { w.Write("x", 1); });
  EXPECT_EQ(r.code, 34);
  EXPECT_NE(r.msg.find("error writing pipe, pipe has been broken"), std::string::npos);
  r = CatchExp<sysfileExp>([&] { w.GetSize(); });
  EXPECT_EQ(r.code, 13);
  EXPECT_NE(r.msg.find("the fildes argument is associated with a pipe, fifo, or socket"),
            std::string::npos);

  Put("ro", "x");
  CSysFile ro;
  ro.Open(stringEx(Path("ro").c_str()), O_RDONLY, 0, 0, 0666, 0);
  r = CatchExp<sysfileExp>([&] { ro.ResizeToCurrentPos(); });
  EXPECT_EQ(r.code, 23);
  EXPECT_EQ(r.msg, "CSysFile::ResizeToCurrentPos - failed set the size of shared memory object\n"
                   "  file path  = " + Path("ro") + "\n"
                   "  resize to  = 0\n"
                   "  error code = " + Num(EINVAL) + "\n"
                   "  error desc = invalid size or there is no write permission");
}

TEST_F(SysFileTest, FileTimesShiftedByTheLocalZone) {
  Put("f", "x");
  struct utimbuf set = {1000000000, 1200000000};
  ASSERT_EQ(utime(Path("f").c_str(), &set), 0);
  CSysFile f;
  f.Open(stringEx(Path("f").c_str()), O_RDWR, 0, 0, 0666, 0);
  const int64_t zone = CTime::GetLocalTimeZone() * int64_t(60000000);
  CTime c(0), a(0), m(0);
  f.GetTime(&c, &a, &m);
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ(a.GetTime(), 1000000000 * int64_t(1000000) - zone);
  EXPECT_EQ(m.GetTime(), 1200000000 * int64_t(1000000) - zone);
  f.GetTime(nullptr, nullptr, nullptr);

  // Given back, nothing changes; one missing time keeps the file's own.
  f.SetTime(nullptr, &a, &m);
  const CTime newMod(m.GetTime() + 5 * int64_t(1000000) + 999);
  f.SetTime(&c, nullptr, &newMod);
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1200000005);
  f.SetTime(nullptr, nullptr, nullptr);

  CSysFile closed;
  auto r = CatchExp<sysfileExp>([&] { closed.GetTime(nullptr, nullptr, nullptr); });
  EXPECT_EQ(r.code, 18);
  EXPECT_NE(r.msg.find("  error desc = invalid file descriptor"), std::string::npos);
  r = CatchExp<sysfileExp>([&] { closed.SetTime(nullptr, &a, &m); });
  EXPECT_EQ(r.code, 19);
  EXPECT_EQ(r.msg, "CSysFile::SetTime - error setting the file time\n"
                   "  file path  = \n"
                   "  error code = " + Num(ENOENT) + "\n"
                   "  error desc = file not exists");
}

// ---- record locks ----------------------------------------------------------------------

// A child process that opens path read-write, takes a lock with take (true
// when granted) and holds it until the parent closes `release`; -1 when the
// lock was not granted.
pid_t HoldInChild(const std::string& path, const std::function<bool(int)>& take, int& release) {
  int ready[2], hold[2];
  if (pipe(ready) || pipe(hold)) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    char ok = fd >= 0 && take(fd) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    close(hold[1]);
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  close(ready[0]);
  release = hold[1];
  return pid;
}

// ... holding a record lock.
pid_t LockInChild(const std::string& path, short type, off_t start, off_t len, int& release) {
  return HoldInChild(path, [&](int fd) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, F_SETLK, &fl) == 0;
  }, release);
}

void Finish(pid_t pid, int release) {
  close(release);
  int st;
  waitpid(pid, &st, 0);
}

// ---- an open that empties the file ------------------------------------------------

// O_TRUNC under a share lock empties the file only once the lock is taken: an
// open refused by another process's lock leaves that holder's bytes alone.
TEST_F(SysFileTest, RefusedOpenLeavesTheHoldersBytes) {
  const std::string data(26000, 'd');
  struct Case {
    int held;        // the child's flock
    uint32_t share;  // the open's
    int access;
  } cases[] = {{LOCK_EX, kShareRead, O_WRONLY},
               {LOCK_SH, kShareRead, O_RDWR},   // a reader beside: no cut under its lock
               {LOCK_SH, kShareExclusive, O_RDWR},
               {LOCK_EX, kShareExclusive, O_WRONLY},
               // the system cuts a read-only open at the open itself, which
               // no lock can stop, and its descriptor could not cut later
               {LOCK_EX, kShareRead, O_RDONLY},
               {LOCK_EX, kShareExclusive, O_RDONLY},
               {LOCK_EX, 0, O_RDONLY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    Put("f", data);
    int release;
    const pid_t holder = HoldInChild(Path("f"), [&](int fd) {
      return ::flock(fd, c.held | LOCK_NB) == 0;
    }, release);
    ASSERT_GT(holder, 0);
    CSysFile f;
    auto r = CatchExp<sysfileExp>([&] {
      f.Open(stringEx(Path("f").c_str()), c.access | O_TRUNC, O_CREAT, c.share, 0666, 0);
    });
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.msg.rfind(c.access == O_RDONLY ? "PosixOpenFile - a read-only open cannot empty"
                                               : "SetShareMode - failed set file sharing mode\n",
                          0),
              0u)
        << r.msg;
    EXPECT_FALSE(f.IsOpen());
    Finish(holder, release);
    const std::string now = Get("f");
    EXPECT_EQ(now.size(), data.size()) << "the refused open emptied the file";
    EXPECT_TRUE(now == data);
  }
}

// Once the lock is taken the file is emptied as O_TRUNC asks; a new file, a
// FIFO and an unlocked open are opened as before.
TEST_F(SysFileTest, TruncatingOpenEmptiesAfterTheLock) {
  Put("f", "old bytes");
  CSysFile f;
  f.Open(stringEx(Path("f").c_str()), O_RDWR | O_TRUNC, O_CREAT, kShareExclusive, 0666, 0);
  EXPECT_EQ(f.GetSize(), 0);
  EXPECT_EQ(f.Write("new", 3), 3u);
  f.Close();
  EXPECT_EQ(Get("f"), "new");

  // A shared open cuts under the exclusive lock, then holds the shared one.
  Put("s", "old bytes");
  CSysFile shared;
  shared.Open(stringEx(Path("s").c_str()), O_WRONLY | O_TRUNC, 0, kShareRead, 0666, 0);
  EXPECT_EQ(Get("s"), "");
  CSysFile reader;
  reader.Open(stringEx(Path("s").c_str()), O_RDONLY, 0, kShareRead, 0666, 0);
  EXPECT_EQ(4, CatchExp<sysfileExp>([&] {
    CSysFile writer;
    writer.Open(stringEx(Path("s").c_str()), O_RDONLY, 0, kShareExclusive, 0666, 0);
  }).code) << "the shared lock is held after the cut";

  CSysFile born;
  born.Open(stringEx(Path("born").c_str()), O_WRONLY | O_TRUNC, O_CREAT | O_EXCL, kShareRead,
            0600, 0);
  EXPECT_EQ(born.GetSize(), 0);

  Put("g", "old");
  CSysFile unlocked;
  unlocked.Open(stringEx(Path("g").c_str()), O_WRONLY | O_TRUNC, 0, 0, 0666, 0);
  EXPECT_EQ(Get("g"), "");

  // A FIFO has nothing to empty; O_RDWR opens it without a peer.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  CSysFile fifo;
  fifo.Open(stringEx(Path("fifo").c_str()), O_RDWR | O_TRUNC, 0, kShareExclusive, 0, 0);
  EXPECT_TRUE(fifo.IsOpen());
}

// Run under strace by the test below: the emptying after the lock fails.
TEST(SysFileHelper, EmptyingFails) {
  const char* path = getenv("VN_SYSFILE_EMPTY_PATH");
  if (!path) GTEST_SKIP() << "a helper of the test that fails the emptying";
  const int next = ::dup(0);
  ::close(next);
  CSysFile f;
  auto r = CatchExp<sysfileExp>(
      [&] { f.Open(stringEx(path), O_WRONLY | O_TRUNC, 0, kShareExclusive, 0666, 0); });
  const int after = ::dup(0);  // the lowest free number: the failed open's was let go
  _exit(r.code == 4 && !f.IsOpen() && after == next &&
                r.msg.rfind("PosixOpenFile - failed empty the opened file\n", 0) == 0
            ? 0
            : 1);
}

// A failed emptying fails the open, its descriptor closed and the bytes kept.
TEST_F(SysFileTest, FailedEmptyingFailsTheOpen) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  Put("f", "kept");
  const pid_t pid = SpawnSelfUnderStrace(
      {"-e", "trace=ftruncate", "-e", "inject=ftruncate:error=EIO:when=1"},
      "SysFileHelper.EmptyingFails", {"VN_SYSFILE_EMPTY_PATH=" + Path("f")});
  ASSERT_GT(pid, 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(Get("f"), "kept");
}

TEST_F(SysFileTest, RecordLocksAgainstAnotherProcess) {
  Put("f", std::string(100, 'x'));
  CSysFile f;
  f.Open(stringEx(Path("f").c_str()), O_RDWR, 0, 0, 0666, 0);

  int release;
  pid_t child = LockInChild(Path("f"), F_WRLCK, 10, 0, release);  // 10 to the end, and beyond
  ASSERT_GT(child, 0);
  EXPECT_FALSE(f.TryLock(20, 5, F_RDLCK));
  EXPECT_FALSE(f.TryLock(5000, 1, F_WRLCK));  // bytes appended later are covered
  EXPECT_TRUE(f.TryLock(0, 10, F_WRLCK));
  f.Unlock(0, 10);
  f.Unlock(50, 5);  // not held: nothing to release
  Finish(child, release);
  EXPECT_TRUE(f.TryLock(20, 5, F_WRLCK));
  f.Lock(0, 0, F_WRLCK);
  f.Unlock(0, 0);

  // Shared locks coexist across processes.
  child = LockInChild(Path("f"), F_RDLCK, 0, 50, release);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(f.TryLock(0, 50, F_RDLCK));
  EXPECT_FALSE(f.TryLock(0, 50, F_WRLCK));
  Finish(child, release);
}

TEST_F(SysFileTest, RecordLockFailures) {
  CSysFile closed;
  auto r = CatchExp<sysfileExp>([&] { closed.Lock(0, 10, F_WRLCK); });
  EXPECT_EQ(r.code, 20);
  EXPECT_EQ(r.msg, "PosixLockFile - failed lock file\n"
                   "  from       = 0\n"
                   "  length     = 10\n"
                   "  error code = " + Num(EBADF) + "\n"
                   "  error desc = invalid file descriptor or wrong access mode, or the open "
                   "mode does not match the lock type");
  r = CatchExp<sysfileExp>([&] { closed.Unlock(-3, 10); });
  EXPECT_EQ(r.code, 22);
  EXPECT_EQ(r.msg, "PosixUnlockFile - failed unlock file\n"
                   "  from       = -3\n"
                   "  length     = 10\n"
                   "  error code = " + Num(EBADF) + "\n"
                   "  error desc = invalid file descriptor or wrong access mode");

  Put("f", "x");
  CSysFile ro;
  ro.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, 0, 0666, 0);
  EXPECT_EQ(CatchExp<sysfileExp>([&] { ro.TryLock(0, 1, F_WRLCK); }).code, 20);
  r = CatchExp<sysfileExp>([&] { ro.TryLock(-5, 1, F_RDLCK); });
  EXPECT_EQ(r.code, 20);
  EXPECT_NE(r.msg.find("  from       = -5\n"), std::string::npos);
}


// ---- waits on another party outlast any number of signals ---------------------------

// A 1-ms timer whose SIGALRM handler has no SA_RESTART, so every tick ends a
// blocking call with EINTR, as in a program that keeps such a timer. Once the
// handler has run kGateTicks times, far more than a bounded retry allows, it
// opens the gate: writes "go" to g_gate and closes it. The other party acts
// only then, so the wait must outlast every tick before it.
const int kGateTicks = 200;
volatile sig_atomic_t g_ticks = 0;
volatile sig_atomic_t g_gate = -1;

void OnTick(int) {
  const int saved = errno;
  if (++g_ticks == kGateTicks && g_gate >= 0) {
    if (::write(g_gate, "go", 2) != 2) {
    }
    ::close(g_gate);
    g_gate = -1;
  }
  errno = saved;
}

// Runs wait in a child under the ticking timer, with gate as g_gate; true
// when wait returned true. The gate is the child's alone: this process
// closes its copy. A child that hangs is killed after two minutes.
bool WaitsOutTicks(int gate, const std::function<bool()>& wait) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid > 0) close(gate);
  if (pid == 0) {
    g_gate = gate;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTick;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    struct itimerval tick = {{0, 1000}, {0, 1000}};
    if (sigaction(SIGALRM, &sa, nullptr) != 0 || setitimer(ITIMER_REAL, &tick, nullptr) != 0)
      _exit(3);
    bool ok = false;
    try {
      ok = wait();
    } catch (...) {
    }
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    _exit(ok && g_ticks >= kGateTicks ? 0 : 1);
  }
  int st = 0;
  for (int i = 0; i < 12000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return false;
}

TEST_F(SysFileTest, LockWaitOutlastsSignalsWithoutRestart) {
  Put("f", std::string(10, 'x'));
  int release = -1;
  pid_t holder = LockInChild(Path("f"), F_WRLCK, 0, 0, release);
  ASSERT_GT(holder, 0);
  const std::string path = Path("f");
  EXPECT_TRUE(WaitsOutTicks(release, [&] {
    CSysFile f;
    f.OpenPath(stringEx(path.c_str()), O_RDWR, 0, 0, 0666, 0);
    f.Lock(0, 0, F_WRLCK);  // granted only once the holder has let go
    return true;
  }));
  int st;
  waitpid(holder, &st, 0);
}

TEST_F(SysFileTest, PipeReadOutlastsSignalsWithoutRestart) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_TRUE(WaitsOutTicks(p[1], [&] {
    CSysFile r;
    r.OpenPath(stringEx(("/proc/self/fd/" + Num(p[0])).c_str()), O_RDONLY, 0, 0, 0, 0);
    char buf[8] = {0};
    return r.Read(buf, sizeof buf) == 2 && memcmp(buf, "go", 2) == 0;
  }));
  close(p[0]);
}

TEST_F(SysFileTest, FifoOpenOutlastsSignalsWithoutRestart) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  // The writer opens the FIFO only once the gate opens.
  const pid_t writer = fork();
  if (writer == 0) {
    close(gate[1]);
    char c;
    while (read(gate[0], &c, 1) > 0) {
    }
    int fd = ::open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, "ok", 2) == 2 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  close(gate[0]);
  EXPECT_TRUE(WaitsOutTicks(gate[1], [&] {
    CSysFile r;
    r.OpenPath(stringEx(fifo.c_str()), O_RDONLY, 0, 0, 0, 0);
    char buf[8] = {0};
    return r.Read(buf, sizeof buf) == 2 && memcmp(buf, "ok", 2) == 0;
  }));
  kill(writer, SIGKILL);  // left waiting for a reader when the open failed
  int st;
  waitpid(writer, &st, 0);
}

// ---- a terminal call from a background process group -----------------------------

// A pseudo-terminal's master, its slave's name in slave; -1 when the system
// gives none.
int OpenPty(std::string& slave) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  const char* name = grantpt(m) == 0 && unlockpt(m) == 0 ? ptsname(m) : nullptr;
  if (!name) {
    close(m);
    return -1;
  }
  slave = name;
  return m;
}

// In a new session, the slave opened as its controlling terminal; its
// descriptor, or -1.
int TakeAsControllingTerminal(const std::string& slave) {
  if (setsid() < 0) return -1;
  const int fd = ::open(slave.c_str(), O_RDWR);
  if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) return -1;
  return fd;
}

volatile sig_atomic_t g_stops = 0;
void OnStop(int) { ++g_stops; }

// A read of its terminal from a background process group raises SIGTTIN, a
// write under TOSTOP SIGTTOU; a program that catches the signal without
// SA_RESTART gets EINTR, and the call raises it again each time it is made:
// that is no wait, and the call fails at once instead of spinning. The
// caller is a child of a session leader (so its group is not orphaned) in a
// group of its own; an alarm kills it should it spin.
TEST_F(SysFileTest, TerminalCallFromTheBackgroundFailsInsteadOfSpinning) {
  std::string slave;
  const int master = OpenPty(slave);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
  struct Case {
    bool write;
    int sig;
    uint32_t code;
  } cases[] = {{false, SIGTTIN, kSysFileErrRead}, {true, SIGTTOU, kSysFileErrWrite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write ? "write" : "read");
    fflush(nullptr);
    const pid_t leader = fork();
    if (leader == 0) {
      const int tty = TakeAsControllingTerminal(slave);
      struct termios t;
      if (tty < 0 || tcgetattr(tty, &t) != 0) _exit(10);
      t.c_lflag |= TOSTOP;
      if (tcsetattr(tty, TCSANOW, &t) != 0) _exit(11);
      const pid_t caller = fork();
      if (caller == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnStop;
        sa.sa_flags = 0;  // no SA_RESTART
        sigemptyset(&sa.sa_mask);
        if (setpgid(0, 0) != 0 || sigaction(c.sig, &sa, nullptr) != 0) _exit(12);
        alarm(30);
        CSysFile f;
        f.OpenPath(stringEx(slave.c_str()), O_RDWR, 0, 0, 0, 0);
        char b[4] = {'x'};
        auto r = CatchExp<sysfileExp>([&] {
          if (c.write)
            f.Write(b, 1);
          else
            f.Read(b, sizeof b);
        });
        // one signal: the call was not made again
        _exit(r.code == int(c.code) && g_stops == 1 ? 0 : 20 + int(g_stops > 1));
      }
      int st = -1;
      if (caller < 0 || waitpid(caller, &st, 0) != caller) _exit(13);
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st));
    }
    ASSERT_GT(leader, 0);
    int st = -1;
    ASSERT_EQ(waitpid(leader, &st, 0), leader);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_NE(WEXITSTATUS(st), 100 + SIGALRM) << "the call spun until the alarm";
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  close(master);
}

// In the foreground, on a terminal that is not its own, or on the master of
// a terminal another session holds in the foreground, the call waits on the
// other party and outlasts any number of signals.
TEST_F(SysFileTest, TerminalReadOutlastsSignalsWithoutRestart) {
  enum Side { kControlling, kAnother, kMaster };
  for (Side side : {kControlling, kAnother, kMaster}) {
    SCOPED_TRACE(side);
    std::string slave;
    const int master = OpenPty(slave);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
    // The master's case: a session that holds the terminal until hold closes.
    int hold[2] = {-1, -1};
    pid_t holder = -1;
    if (side == kMaster) {
      ASSERT_EQ(pipe(hold), 0);
      fflush(nullptr);
      holder = fork();
      if (holder == 0) {
        close(hold[1]);
        if (TakeAsControllingTerminal(slave) < 0) _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      ASSERT_GT(holder, 0);
      close(hold[0]);
      while (tcgetpgrp(master) != holder && waitpid(holder, nullptr, WNOHANG) == 0) sched_yield();
      ASSERT_EQ(tcgetpgrp(master), holder) << "the holder could not take the terminal";
    }
    // The gate writes "go" into the side that is not read.
    const int gate = side == kMaster ? ::open(slave.c_str(), O_RDWR | O_NOCTTY) : ::dup(master);
    ASSERT_GE(gate, 0);
    EXPECT_TRUE(WaitsOutTicks(gate, [&] {
      if (side == kMaster) {
        // (opened again by name, the master would be a new terminal's)
        if (dup2(master, 0) != 0) return false;
        CSysFile f;
        f.Open(kConsoleIn);
        char buf[8] = {0};
        return f.Read(buf, sizeof buf) == 2 && memcmp(buf, "go", 2) == 0;
      }
      int tty = side == kControlling ? TakeAsControllingTerminal(slave)
                                     : ::open(slave.c_str(), O_RDWR | O_NOCTTY);
      struct termios t;
      if (tty < 0 || tcgetattr(tty, &t) != 0) return false;
      cfmakeraw(&t);
      if (tcsetattr(tty, TCSANOW, &t) != 0) return false;
      if (side == kControlling && tcgetpgrp(tty) != getpgrp()) return false;
      CSysFile f;
      f.OpenPath(stringEx(slave.c_str()), O_RDWR, 0, 0, 0, 0);
      char buf[8] = {0};
      return f.Read(buf, sizeof buf) == 2 && memcmp(buf, "go", 2) == 0;
    }));
    if (holder > 0) {
      close(hold[1]);
      int st;
      waitpid(holder, &st, 0);
    }
    close(master);
  }
}

}  // namespace
