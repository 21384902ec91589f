// CCsvWriter over real devices that take part of a write: a full file
// system, a file-size limit, a pipe write cut by a signal. Every row reaches
// the device, or the writer throws and the device holds a prefix of the rows.
#include "csv/csv.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/files.h"
#include "serial/serial.h"
#include "test_support.h"

using namespace Vorn;

namespace {

// Row i of a run: 26 bytes with its line end, numbered so a hole shows.
std::vector<stringEx> Row(size_t i) {
  char num[16];
  snprintf(num, sizeof num, "r%06zu", i);
  return {stringEx(num), stringEx("payload0123456789")};
}
const size_t kRowBytes = 26;

std::string Text(size_t rows) {
  std::string t;
  for (size_t i = 0; i < rows; ++i) {
    std::vector<stringEx> r = Row(i);
    t += vntest::S(r[0]) + "," + vntest::S(r[1]) + "\n";
  }
  return t;
}

// Appends the rows and closes; the code and text of the ioExp, code -1 if
// Close returned.
vntest::Caught WriteRows(CCsvWriter& w, size_t rows) {
  return vntest::CatchExp<ioExp>([&] {
    for (size_t i = 0; i < rows; ++i) w.AppendRow(Row(i));
    w.Close();
  });
}

class CsvWriterDevice : public vntest::TempDir {
 protected:
  CsvWriterDevice() : vntest::TempDir("/tmp/vn_csvdev_XXXXXX") {}
  void TearDown() override {
    if (mounted_ && umount(mnt_.c_str()) != 0) ADD_FAILURE() << "umount failed";
    vntest::TempDir::TearDown();
  }
  // A 64 KiB tmpfs at mnt_; false (with the reason) when it cannot be had.
  bool MountSmall(std::string& why) {
    mnt_ = Path("mnt");
    if (mkdir(mnt_.c_str(), 0755) != 0) {
      why = strerror(errno);
      return false;
    }
    if (geteuid() != 0) {
      why = "needs root: mounting a small tmpfs";
      return false;
    }
    if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      why = std::string("cannot mount a size-limited tmpfs: ") + strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  // The file holds a prefix of expect (no hole, nothing twice) and is cut.
  void ExpectCutPrefix(const std::string& file, const std::string& expect) {
    const std::string got = Get(file);
    EXPECT_LT(got.size(), expect.size());
    EXPECT_TRUE(expect.compare(0, got.size(), got) == 0) << "the file is not a prefix of the rows";
  }
  std::string mnt_;
  bool mounted_ = false;
};

}  // namespace

// The last write-out is cut by a full device: Close throws the file's error.
TEST_F(CsvWriterDevice, FullFileSystemFailsClose) {
  std::string why;
  if (!MountSmall(why)) GTEST_SKIP() << why;
  struct statvfs fs;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &fs));
  // less than one buffer over the room: the write that is cut is the last
  const size_t rows = (size_t(fs.f_bavail) * fs.f_frsize + 3000) / kRowBytes;
  CCsvWriter w;
  w.Attach(stringEx(Path("mnt/t.csv").c_str()), ',', '"', false, "\n");
  vntest::Caught e = WriteRows(w, rows);
  EXPECT_EQ(int(kSysFileErrWrite), e.code) << e.msg;
  EXPECT_NE(std::string::npos, e.msg.find("no free space")) << e.msg;
  ExpectCutPrefix("mnt/t.csv", Text(rows));
}

// The same under a file-size limit, for any user: the write past the limit
// is short, the next one fails with EFBIG (SIGXFSZ ignored).
TEST_F(CsvWriterDevice, FileSizeLimitFailsClose) {
  const size_t limit = 64 * 1024;
  const size_t rows = (limit + 3000) / kRowBytes;
  const std::string path = Path("t.csv");
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
    signal(SIGXFSZ, SIG_IGN);
    CCsvWriter w;
    w.Attach(stringEx(path.c_str()), ',', '"', false, "\n");
    vntest::Caught e = WriteRows(w, rows);
    _exit(e.code == int(kSysFileErrWrite) ? 0 : e.code < 0 ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: Close returned over a cut file, 2: another failure";
  ExpectCutPrefix("t.csv", Text(rows));
}

namespace {

int g_gateFd = -1;
void OnSignal(int) {
  const char c = 's';
  (void)!write(g_gateFd, &c, 1);
}

}  // namespace

// A signal whose handler lacks SA_RESTART cuts a pipe write that was waiting
// for room: the writer hands over the rest. Gate: the pipe holds one page,
// less than a write-out, so once it is full the writer waits inside a write
// that has moved bytes; only then comes the signal, and the reader drains
// only after the handler has run.
TEST(CsvWriterPipe, WriteCutBySignalIsCompleted) {
  int data[2], gate[2];
  ASSERT_EQ(0, pipe(data));
  ASSERT_EQ(0, pipe(gate));
  // one page: a write-out (near 8 KiB) never fits whole, so the writer
  // waits with part of it moved
  ASSERT_GE(fcntl(data[1], F_SETPIPE_SZ, 4096), 0) << strerror(errno);
  const int capacity = fcntl(data[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_LT(size_t(capacity), CCsvWriter::kBufferSize - 64);
  const size_t rows = (size_t(capacity) + 4 * CCsvWriter::kBufferSize) / kRowBytes;
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    g_gateFd = gate[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) _exit(10);
    close(gate[0]);
    close(data[0]);
    if (dup2(data[1], 1) != 1) _exit(11);
    close(data[1]);
    vntest::Caught e = vntest::CatchExp<vnExp>([&] {
      CSysFile out;
      out.Open(kConsoleOut);
      CCsvWriter w;
      w.Attach(CRefPtr<TDataSink>(new CGenericSeekableSink<CSysFile>(out)), ',', '"', "\n");
      for (size_t i = 0; i < rows; ++i) w.AppendRow(Row(i));
      w.Close();
    });
    _exit(e.code < 0 ? 0 : 1);
  }
  close(data[1]);
  close(gate[1]);
  // the writer fills the pipe and then waits for room (bounded against a hang)
  int queued = 0;
  for (int i = 0; i < 60000 && queued < capacity; ++i) {
    ASSERT_EQ(0, ioctl(data[0], FIONREAD, &queued));
    if (queued < capacity) usleep(1000);
  }
  ASSERT_EQ(capacity, queued) << "the writer never filled the pipe";
  ASSERT_EQ(0, kill(pid, SIGUSR1));
  char c = 0;
  ASSERT_EQ(1, read(gate[0], &c, 1)) << "the handler never ran";
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(data[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(data[0]);
  close(gate[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string expect = Text(rows);
  EXPECT_EQ(expect.size(), got.size());
  EXPECT_TRUE(expect == got) << "rows lost or doubled";
}

// A file is made by name only anew: a link that leads nowhere is refused,
// and nothing is made at its far end. An existing file at the end of a
// link is written, as CDir::WriteFile does.
TEST_F(CsvWriterDevice, ADanglingLinkIsRefused) {
  ASSERT_EQ(0, symlink(Path("far.csv").c_str(), Path("t.csv").c_str()));
  CCsvWriter w;
  EXPECT_NE(-1, vntest::CatchExp<ioExp>([&] {
                  w.Attach(stringEx(Path("t.csv").c_str()), ',', '"', false, "\n");
                }).code);
  EXPECT_NE(0, access(Path("far.csv").c_str(), F_OK)) << "made through the link";
  Put("far.csv", "old\n");
  w.Attach(stringEx(Path("t.csv").c_str()), ',', '"', false, "\n");
  w.AppendRow({stringEx("a"), stringEx("b")});
  w.Close();
  EXPECT_EQ("a,b\n", Get("far.csv"));
}

// A close(2) that fails (here the descriptor was closed behind the
// writer's back) is thrown by Close, not an end of the process.
TEST_F(CsvWriterDevice, AFailedCloseIsThrown) {
  const std::string path = Path("t.csv");
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    CCsvWriter w;
    w.Attach(stringEx(path.c_str()), ',', '"', false, "\n");
    w.AppendRow({stringEx("a")});
    w.WriteBuffer();
    for (int fd = 3; fd < 1024; ++fd) {
      char self[64], to[4096];
      snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(self, to, sizeof to - 1);
      if (n > 0 && std::string(to, size_t(n)) == path) close(fd);
    }
    vntest::Caught e = vntest::CatchExp<ioExp>([&] { w.Close(); });
    _exit(e.code == int(kSysFileErrClose) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "Close returned, or threw another failure";
}
