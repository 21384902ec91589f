#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "strace_helpers.h"
#include "process/process.h"
#include "process_test_util.h"

using namespace Vorn;
using proctest::ExpectCode;
using proctest::S;
using proctest::ThrownMsg;

namespace {

void Put(CPipe& w, const char* text) {
  ASSERT_EQ(std::strlen(text), w.Write(text, std::strlen(text)));
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// SystemPoll into buf (zeroed) while a writer sends first, then after
// pauseUs second, closing its end after that when close is set.
size_t PollTwoPieces(char (&buf)[8], size_t size, const char* first, useconds_t pauseUs,
                     const char* second, bool close, const CTimeSpan& timeout, bool all) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  std::thread writer([&] {
    w.Write(first, std::strlen(first));
    usleep(pauseUs);
    w.Write(second, std::strlen(second));
    if (close) w.Close();
  });
  std::memset(buf, 0, sizeof buf);
  const size_t got = SystemPoll(r, buf, size, timeout, all);
  writer.join();
  return got;
}
}  // namespace

TEST(Pipe, PairIsConnectedNamedAndCloseOnExec) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  ASSERT_TRUE(r.IsOpen());
  ASSERT_TRUE(w.IsOpen());
  EXPECT_EQ("unnamed pipe for receiving", S(r.GetPath()));
  EXPECT_EQ("unnamed pipe for sending", S(w.GetPath()));
  // no end leaks into a child that execs
  EXPECT_TRUE(fcntl(r.GetFd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(w.GetFd(), F_GETFD) & FD_CLOEXEC);
  Put(w, "abc");
  char buf[8] = {};
  EXPECT_EQ(3u, r.Read(buf, sizeof buf, false));
  EXPECT_STREQ("abc", buf);
}

TEST(Pipe, CreatePairLetsGoOfOldDescriptors) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  const int oldR = r.GetFd(), oldW = w.GetFd();
  CPipe copyOfR = r;  // shares the read side
  CPipe::CreatePair(r, w);
  EXPECT_NE(oldR, r.GetFd());
  EXPECT_TRUE(IsOpen(oldR)) << "a copy still holds it";
  EXPECT_EQ(oldR, copyOfR.GetFd());
  EXPECT_FALSE(IsOpen(oldW)) << "the last holder let it go";
  copyOfR.Close();
  EXPECT_FALSE(IsOpen(oldR));
}

TEST(Pipe, DuplicateOfEmptyEndFails) {
  CPipe empty;
  const std::string m = ThrownMsg<pipeExp>([&] { empty.Duplicate(); }, 36);
  EXPECT_EQ(0u, m.find("CPipe::Duplicate - failed duplicate file descriptor\n")) << m;
  EXPECT_NE(std::string::npos, m.find("  error desc = invalid file descriptor")) << m;
  EXPECT_EQ(-1, empty.GetFd());
}

TEST(Pipe, DuplicateOutlivesItsSource) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  CPipe d = w.Duplicate();
  EXPECT_NE(w.GetFd(), d.GetFd());
  EXPECT_EQ("unnamed pipe for sending", S(d.GetPath()));
  EXPECT_TRUE(fcntl(d.GetFd(), F_GETFD) & FD_CLOEXEC);
  w.Close();
  Put(d, "x");
  char c = 0;
  EXPECT_EQ(1u, r.Read(&c, 1, false));
  EXPECT_EQ('x', c);
  d.Close();
  EXPECT_EQ(0u, r.Read(&c, 1, false)) << "every write side closed: end of data";
}

TEST(Pipe, ReadOnceOrAll) {
  {
    CPipe r, w;
    CPipe::CreatePair(r, w);
    Put(w, "abcd");
    w.Close();
    char buf[10];
    EXPECT_EQ(4u, r.Read(buf, 10, true));
    EXPECT_EQ(0, std::memcmp(buf, "abcd", 4));
  }
  {
    CPipe r, w;
    CPipe::CreatePair(r, w);
    Put(w, "abcd");
    std::thread later([&w] {
      usleep(50000);
      w.Write("efghij", 6);
    });
    char buf[10];
    EXPECT_EQ(10u, r.Read(buf, 10, true));
    later.join();
    EXPECT_EQ(0, std::memcmp(buf, "abcdefghij", 10));
  }
}

TEST(Pipe, BytesWaiting) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  EXPECT_EQ(0, r.GetTotalBytesCouldBeReadNow());
  Put(w, "12345");
  EXPECT_EQ(5, r.GetTotalBytesCouldBeReadNow());
}

// Run under strace by the test below: the call named by VN_PIPE_CALL, made
// in a thread of its own, whose count of calls strace starts afresh.
TEST(PipeHelper, Call) {
  const char* call = getenv("VN_PIPE_CALL");
  if (!call) GTEST_SKIP() << "a helper of the test that interrupts a pipe's call";
  std::thread([] {
    sleep(60);
    _exit(124);
  }).detach();
  CPipe r, w;
  CPipe::CreatePair(r, w);
  Put(w, "12345");
  int rc = 2;
  std::thread([&] {
    try {
      if (std::strcmp(call, "fcntl") == 0)
        rc = r.Duplicate().IsOpen() ? 0 : 3;
      else
        rc = r.GetTotalBytesCouldBeReadNow() == 5 ? 0 : 3;
    } catch (const pipeExp&) {
      rc = 1;
    }
  }).join();
  _exit(rc);
}

// The duplicate's fcntl and the count's ioctl wait on no other party: one
// interrupted is made again, a bounded number of times, so that an endless
// run of interruptions fails the call instead of hanging it.
TEST(Pipe, AnInterruptedCallIsRetriedButNotForever) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  for (const char* call : {"fcntl", "ioctl"}) {
    for (bool endless : {false, true}) {
      SCOPED_TRACE(std::string(call) + (endless ? " endless" : " once"));
      const std::string inject = std::string(call) + ":error=EINTR:when=1" + (endless ? "+" : "");
      const pid_t pid = SpawnSelfUnderStrace({"-e", std::string("trace=") + call, "-e",
                                              "inject=" + inject},
                                             "PipeHelper.Call", {std::string("VN_PIPE_CALL=") + call});
      ASSERT_LT(0, pid);
      int st = -1;
      ASSERT_EQ(pid, waitpid(pid, &st, 0));
      ASSERT_TRUE(WIFEXITED(st)) << st;
      EXPECT_NE(124, WEXITSTATUS(st)) << "the call hung";
      EXPECT_EQ(endless ? 1 : 0, WEXITSTATUS(st));
    }
  }
}

TEST(Pipe, PeekIsRefused) {
  CPipe p;
  EXPECT_EQ("CPipe::Peek - pipe peek is not support on this platform",
            ThrownMsg<pipeExp>([&] { p.Peek(nullptr, 0); }, 11));
}

TEST(Pipe, ReadFailureKeepsTheFileCode) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  char c;
  // the write side cannot be read
  ExpectCode<pipeExp>(7, "CSysFile::Read - failed reading file\n", [&] { w.Read(&c, 1, false); });
}

TEST(SystemPoll, TimesOutWithNothing) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  char buf[4];
  EXPECT_EQ(0u, SystemPoll(r, buf, 4, CTimeSpan(500), false));  // under 1 ms: no wait
  EXPECT_EQ(0u, SystemPoll(r, buf, 4, CTimeSpan(20000), false));
}

TEST(SystemPoll, CollectsPiecesWithinTheTimeout) {
  char buf[8];
  // pieces keep arriving well within 2 s; stop at 4 bytes
  EXPECT_EQ(4u, PollTwoPieces(buf, 4, "ab", 30000, "cd", false, CTimeSpan(2000000), false));
  EXPECT_STREQ("abcd", buf);
}

TEST(SystemPoll, AllReadsTheRestWithoutLimit) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  // the first piece is there before the poll; the rest comes only once the
  // 50 ms have passed, however slow the machine
  w.Write("ab", 2);
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(100)) usleep(10000);
    w.Write("cdef", 4);
    w.Close();
  });
  char buf[8] = {};
  EXPECT_EQ(6u, SystemPoll(r, buf, 8, CTimeSpan(50000), true));
  writer.join();
  EXPECT_STREQ("abcdef", buf);
}

TEST(SystemPoll, EndOfDataReturnsWhatCame) {
  CPipe r, w;
  CPipe::CreatePair(r, w);
  w.Write("xy", 2);
  w.Close();
  char buf[8];
  EXPECT_EQ(2u, SystemPoll(r, buf, 8, CTimeSpan(-1), false));
}

namespace {
void NoteSignal(int) {}
}  // namespace

TEST(SystemPoll, SignalsDoNotStretchTheTimeout) {
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = NoteSignal;  // no SA_RESTART: every signal cuts poll short
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));
  CPipe r, w;
  CPipe::CreatePair(r, w);
  const pthread_t poller = pthread_self();
  std::atomic<bool> done(false), stopped(false);
  // a signal every 50 ms until the poll returns (at most 120 s): a poll that
  // starts its 300 ms again after each one returns only when they stop
  std::thread sender([&] {
    for (int i = 0; i < 2400 && !done; ++i) {
      usleep(50000);
      if (!done) pthread_kill(poller, SIGUSR2);
    }
    stopped = !done;
  });
  const auto start = std::chrono::steady_clock::now();
  char buf[4];
  const size_t got = SystemPoll(r, buf, 4, CTimeSpan(300000), false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  done = true;
  sender.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(0u, got);
  EXPECT_GE(ms, 290);
  EXPECT_FALSE(stopped) << "the time-out must count from the start, not from the last signal";
}
