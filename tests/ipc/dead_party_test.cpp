// Named objects whose user died or stopped: a process killed or stopped
// at any point while it holds or takes a reader/writer lock, or raises or
// sleeps in an event's wait, must leave them usable to every other process.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "strace_helpers.h"
#include "ipc/ipc.h"
#include "sync/sync.h"

using namespace Vorn;

namespace {

// What a test waits at most for a party that should be quick: generous, so
// that a loaded machine never fails a sound run; a blocked party fails the
// test instead of hanging the suite.
const unsigned kLimitSeconds = 60;

std::string Name(const char* tag) { return "vn_dead_" + std::to_string(getpid()) + "_" + tag; }

// A child that runs body(gate) and then sleeps until it is killed; body
// writes one byte to gate once it holds what the test needs.
struct Party {
  pid_t pid = -1;
  int gate = -1;
};

Party Start(const std::function<void(int)>& body) {
  int fds[2];
  Party p;
  if (pipe(fds) != 0) return p;
  fflush(nullptr);
  p.pid = fork();
  if (p.pid == 0) {
    close(fds[0]);
    alarm(kLimitSeconds * 2);   // never outlives a test that lost it
    try {
      body(fds[1]);
    } catch (...) {
      _exit(3);
    }
    for (;;) pause();
  }
  close(fds[1]);
  p.gate = fds[0];
  return p;
}

// True when the party wrote its byte (within the limit).
bool Passed(const Party& p) {
  pollfd f = {p.gate, POLLIN, 0};
  char c;
  return poll(&f, 1, int(kLimitSeconds * 1000)) == 1 && read(p.gate, &c, 1) == 1;
}

void Open(int gate) {
  const char c = 1;
  if (write(gate, &c, 1) != 1) _exit(4);
}

// The state letter in a thread's stat file ('S' while it sleeps in a
// wait), or 0.
char StateAt(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[512];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* close = strrchr(buf, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

// The state of a party's main thread.
char StateOf(pid_t pid) {
  return StateAt("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

// Until the party sleeps (it has nothing else to wait for than the wait
// under test); false past the limit.
bool Asleep(pid_t pid) {
  for (unsigned i = 0; i < kLimitSeconds * 1000; ++i) {
    if (StateOf(pid) == 'S') return true;
    usleep(1000);
  }
  return false;
}

// Ends the party with sig and reaps it.
void End(Party& p, int sig) {
  kill(p.pid, sig);
  int status = 0;
  waitpid(p.pid, &status, 0);
  close(p.gate);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
}

// Runs f in a child limited to seconds; "" when it returned true, else what
// went wrong.
std::string Bounded(const std::function<bool()>& f, unsigned seconds = kLimitSeconds) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    int rc = 1;
    try {
      rc = f() ? 0 : 1;
    } catch (...) {
      rc = 2;
    }
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost the child";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "blocked past the limit";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == 2) return "threw";
  return WEXITSTATUS(status) == 0 ? "" : "returned false";
}

// Until the process is stopped (by a signal or its tracer); false past the
// limit.
bool Stopped(pid_t pid) {
  for (unsigned i = 0; i < kLimitSeconds * 1000; ++i) {
    const char s = StateOf(pid);
    if (s == 't' || s == 'T') return true;
    usleep(1000);
  }
  return false;
}

bool TakenNow(CProcRWLock& l, bool write, uint32_t ms = 0) {
  CAutoRWLock<CProcRWLock> g(l);
  write ? l.TimedWriteLock(g, ms) : l.TimedReadLock(g, ms);
  return g.IsLocked();
}

// The child's orders, passed through the environment when this program runs
// again under strace: what to do, on which name, and the descriptor of the
// gate it opens before the calls under test.
const char kOrder[] = "VN_IPC_CHILD_ORDER";

// Runs the child's part (IpcChild.Part) under strace with opts; its gate's
// read end is the party's gate, strace its pid.
Party SpawnChild(const std::vector<std::string>& opts, const std::string& order) {
  Party p;
  int fds[2];
  if (pipe(fds) != 0) return p;   // the write end is inherited by the child
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  p.pid = SpawnSelfUnderStrace(opts, "IpcChild.Part",
                               {std::string(kOrder) + "=" + order + ":" + std::to_string(fds[1])});
  close(fds[1]);
  p.gate = fds[0];
  return p;
}

// How the party ended: its exit status, or 128 + its signal.
int Reap(Party& p) {
  int status = 0;
  const pid_t r = waitpid(p.pid, &status, 0);
  close(p.gate);
  if (r != p.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// ---- CProcRWLock -------------------------------------------------------------------

TEST(DeadHolder, ReaderOrWriterKilledGivesTheLockBack) {
  struct Case {
    const char* tag;
    bool write;   // the killed holder's hold
  } cases[] = {{"reader", false}, {"writer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string n = Name(c.tag);
    CProcRWLock lock(n.c_str());
    // A second hold of the dying process, nested or shared, goes with it.
    Party holder = Start([&](int gate) {
      CProcRWLock* mine = new CProcRWLock(n.c_str());   // dies with it, as in a crash
      auto* g1 = new CAutoRWLock<CProcRWLock>(*mine);
      auto* g2 = new CAutoRWLock<CProcRWLock>(*mine);
      c.write ? mine->WriteLock(*g1) : mine->ReadLock(*g1);
      mine->ReadLock(*g2);
      Open(gate);
    });
    ASSERT_TRUE(Passed(holder));
    {
      CAutoRWLock<CProcRWLock> w(lock);
      lock.TimedWriteLock(w, 0);
      EXPECT_FALSE(w.IsLocked()) << "a writer got in beside the holder";
    }
    // A reader that stays: its hold outlives the dead one's.
    CAutoRWLock<CProcRWLock> live(lock);
    if (!c.write) {
      lock.ReadLock(live);
      EXPECT_EQ(1, lock.GetCount());
    }
    End(holder, SIGKILL);
    if (!c.write) {
      // A writer from another process waits for the live reader only.
      Party writer = Start([&](int gate) {
        CProcRWLock other(n.c_str());
        CAutoRWLock<CProcRWLock> w(other);
        other.WriteLock(w);
        if (other.GetCount() == -1) Open(gate);
      });
      EXPECT_TRUE(Asleep(writer.pid));
      lock.Unlock(live);
      live.m_bLocked = false;
      EXPECT_TRUE(Passed(writer)) << "the writer never got the lock";
      End(writer, SIGKILL);
    }
    // Every later process takes it, untimed, either way.
    EXPECT_EQ("", Bounded([&] {
                CProcRWLock other(n.c_str());
                {
                  CAutoRWLock<CProcRWLock> w(other);
                  other.WriteLock(w);
                  if (other.GetCount() != -1) return false;
                }
                CAutoRWLock<CProcRWLock> r(other);
                other.ReadLock(r);
                return other.GetCount() == 1;
              }));
    EXPECT_EQ(0, lock.GetCount());
    CAutoRWLock<CProcRWLock> w(lock);
    lock.TimedWriteLock(w, 0);
    EXPECT_TRUE(w.IsLocked());
  }
}

// ---- CProcEvent ----------------------------------------------------------------------

TEST(DeadWaiter, EventStaysUsableAfterAWaiterIsKilled) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string n = Name(sig == SIGTERM ? "ev_term" : "ev_kill");
    CProcEvent ev(false, n.c_str());
    Party waiter = Start([&](int gate) {
      CProcEvent* mine = new CProcEvent(n.c_str());
      Open(gate);
      mine->Wait();
      _exit(5);   // woken: the test raised nothing
    });
    ASSERT_TRUE(Passed(waiter));
    ASSERT_TRUE(Asleep(waiter.pid));
    End(waiter, sig);
    // Raises return; a timed wait of another process ends on time, and a
    // raise reaches a waiter that came later.
    EXPECT_EQ("", Bounded([&] {
                CProcEvent other(n.c_str());
                other.Raise();
                other.Raise();
                other.Reset();
                return !other.Wait(50u) && !other.IsRaised();
              }));
    EXPECT_EQ("", Bounded([&] {
                CProcEvent other(n.c_str());
                return !other.Wait(50u);
              }));
    Party later = Start([&](int gate) {
      CProcEvent mine(n.c_str());
      if (mine.Wait(kLimitSeconds * 1000)) Open(gate);
    });
    EXPECT_TRUE(Asleep(later.pid));
    EXPECT_EQ("", Bounded([&] {
                CProcEvent other(n.c_str());
                other.Raise();
                return other.IsRaised();
              }));
    EXPECT_TRUE(Passed(later)) << "the later waiter was not woken";
    End(later, SIGKILL);
    EXPECT_TRUE(ev.Wait(0u));
  }
}

// A thread cancelled in a wait ends there, as in the platform's waits, and
// the event stays usable.
TEST(DeadWaiter, CancelledWaiterEnds) {
  const std::string n = Name("ev_cancel");
  CProcEvent ev(false, n.c_str());
  struct Arg {
    CProcEvent* ev;
    pid_t tid;
  } arg = {&ev, 0};
  pthread_t t;
  ASSERT_EQ(0, pthread_create(
                   &t, nullptr,
                   [](void* p) -> void* {
                     Arg* a = static_cast<Arg*>(p);
                     __atomic_store_n(&a->tid, pid_t(gettid()), __ATOMIC_RELEASE);
                     a->ev->Wait();
                     return nullptr;
                   },
                   &arg));
  pid_t tid = 0;
  bool asleep = false;
  for (unsigned i = 0; i < kLimitSeconds * 1000 && !asleep; ++i) {
    tid = __atomic_load_n(&arg.tid, __ATOMIC_ACQUIRE);
    asleep = tid && StateAt("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
    if (!asleep) usleep(1000);
  }
  ASSERT_TRUE(asleep);
  ASSERT_EQ(0, pthread_cancel(t));
  timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += kLimitSeconds;
  void* result = nullptr;
  ASSERT_EQ(0, pthread_timedjoin_np(t, &result, &limit)) << "the cancelled waiter did not end";
  EXPECT_EQ(PTHREAD_CANCELED, result);
  ev.Raise();
  EXPECT_TRUE(ev.Wait(0u));
}

// ---- kills and stops at any point ----------------------------------------------

// The child's part: runs only when this program is started again with
// orders: "reads" or "writes", hold cycles of the lock.
TEST(IpcChild, Part) {
  const char* order = getenv(kOrder);
  if (!order) GTEST_SKIP() << "the child's part of other tests";
  const std::string o(order);
  const size_t a = o.find(':'), b = o.rfind(':');
  const std::string what = o.substr(0, a), name = o.substr(a + 1, b - a - 1);
  const int gate = atoi(o.c_str() + b + 1);
  Open(gate);
  if (what == "raise") {
    CProcEvent(name.c_str()).Raise();
    _exit(0);
  }
  if (what == "try") {   // exits 0 when a write hold is refused at once
    alarm(kLimitSeconds * 3);
    CProcRWLock l(name.c_str());
    CAutoRWLock<CProcRWLock> g(l);
    l.TimedWriteLock(g, 0);
    _exit(g.IsLocked() ? 1 : 0);
  }
  if (what == "open") {
    alarm(kLimitSeconds * 3);
    try {
      CProcEvent e(name.c_str());
    } catch (eventExp&) {
      Open(gate);   // refused: never set up
    }
    _exit(0);
  }
  CProcRWLock l(name.c_str());
  for (int i = 0; i < 2; ++i) {
    CAutoRWLock<CProcRWLock> g(l), nested(l);
    if (what == "writes") {
      i ? l.TimedWriteLock(g, 0xFFFFFFFEu) : l.WriteLock(g);
      l.ReadLock(nested);
    } else {
      i ? l.TimedReadLock(g, 0xFFFFFFFEu) : l.ReadLock(g);
      CAutoRWLock<CProcRWLock> w(l);
      l.TimedWriteLock(w, 0);   // refused: the test holds a read hold
    }
  }
  _exit(0);
}

// A process killed at any call the lock makes to the kernel (each fcntl of
// its set-up, acquisitions and releases) gives back what it held and takes
// nothing from a holder that stays.
TEST(KilledParty, AtEveryCallOfAnAcquisitionAndARelease) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject signals here";
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "writes" : "reads");
    const std::string n = Name(write ? "kw" : "kr");
    CProcRWLock lock(n.c_str());
    CProcRWLock probe(n.c_str());   // another open description, as another process
    int killed = 0;
    for (int k = 1; k <= 80; ++k) {
      SCOPED_TRACE(k);
      // A reader that stays while the reading child dies.
      CAutoRWLock<CProcRWLock> live(lock);
      if (!write) lock.ReadLock(live);
      Party child = SpawnChild(
          {"-e", "trace=fcntl", "-e", "inject=fcntl:signal=SIGKILL:when=" + std::to_string(k)},
          std::string(write ? "writes" : "reads") + ":" + n);
      ASSERT_NE(-1, child.pid);
      const int end = Reap(child);
      ASSERT_TRUE(end == 0 || end == 128 + SIGKILL) << "the child ended with " << end;
      if (!write) {
        EXPECT_FALSE(TakenNow(probe, true)) << "a writer got in beside a live reader";
        lock.Unlock(live);
        live.m_bLocked = false;
      }
      EXPECT_TRUE(TakenNow(probe, true, kLimitSeconds * 1000)) << "the dead child kept the lock";
      EXPECT_TRUE(TakenNow(probe, false));
      if (end == 0) break;   // past the child's last call
      ++killed;
    }
    EXPECT_GT(killed, 4);
  }
}

// A reader killed at arbitrary moments of a tight loop of holds (inside its
// acquisitions and releases, most of the time): a live reader's hold still
// keeps writers out, and nothing stays held once it ends.
TEST(KilledParty, AtArbitraryMomentsOfAHoldLoop) {
  const std::string n = Name("loop");
  CProcRWLock lock(n.c_str());
  CProcRWLock probe(n.c_str());
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    CAutoRWLock<CProcRWLock> live(lock);
    lock.ReadLock(live);
    Party reader = Start([&](int gate) {
      CProcRWLock mine(n.c_str());
      for (int k = 0;; ++k) {
        {
          CAutoRWLock<CProcRWLock> r(mine);
          mine.ReadLock(r);
        }
        if (k == 2) Open(gate);
      }
    });
    ASSERT_TRUE(Passed(reader));
    End(reader, SIGKILL);
    EXPECT_FALSE(TakenNow(probe, true, 20)) << "a writer got in beside a live reader";
    lock.Unlock(live);
    live.m_bLocked = false;
    ASSERT_TRUE(TakenNow(probe, true, kLimitSeconds * 1000)) << "the dead reader kept the lock";
  }
}

// More readers than any table could hold, killed one after another (never
// two alive): a writer gets in after them.
TEST(KilledParty, ReadersPastAnyTableSize) {
  const std::string n = Name("many");
  CProcRWLock lock(n.c_str());
  for (int i = 0; i < 70; ++i) {
    Party reader = Start([&](int gate) {
      CProcRWLock* mine = new CProcRWLock(n.c_str());   // dies with it, as in a crash
      auto* g = new CAutoRWLock<CProcRWLock>(*mine);
      mine->ReadLock(*g);
      Open(gate);
    });
    ASSERT_TRUE(Passed(reader)) << "reader " << i << " never got in";
    End(reader, SIGKILL);
  }
  EXPECT_EQ("", Bounded([&] {
              CProcRWLock other(n.c_str());
              return TakenNow(other, true, 0xFFFFFFFFu);
            }));
  EXPECT_TRUE(TakenNow(lock, true));
}

// A raiser and resetter stopped wherever it is (most of its time is spent
// inside its calls) holds nothing a timed wait of another process waits
// for: each wait ends by its deadline.
TEST(StoppedParty, RaiserStoppedAnywhere) {
  const std::string n = Name("stopraise");
  CProcEvent ev(false, n.c_str());
  Party raiser = Start([&](int gate) {
    CProcEvent mine(n.c_str());
    Open(gate);
    for (;;) {
      mine.Raise();
      mine.Reset();
    }
  });
  ASSERT_TRUE(Passed(raiser));
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    kill(raiser.pid, SIGSTOP);
    ASSERT_TRUE(Stopped(raiser.pid));
    const std::string r = Bounded(
        [&] {
          CProcEvent other(n.c_str());
          other.Wait(200u);
          other.IsRaised();
          return true;
        },
        10);
    kill(raiser.pid, SIGCONT);
    ASSERT_EQ("", r);
  }
  End(raiser, SIGKILL);
}

// An object made while the last user removes the name gives up the
// removed lock for the one now under the name: here the opener is stopped
// right after its open of the name, while the name is removed and made
// again and a writer holds the new lock.
TEST(KilledParty, OpenerOfANameBeingRemovedTakesTheNewLock) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject signals here";
  const std::string n = Name("reopen");
  std::unique_ptr<CProcRWLock> last(new CProcRWLock(n.c_str()));
  Party opener = SpawnChild({"-P", "/dev/shm/" + n + ".rwlock", "-e", "trace=openat", "-e",
                             "inject=openat:signal=SIGSTOP:when=1"},
                            "try:" + n);
  ASSERT_NE(-1, opener.pid);
  ASSERT_TRUE(Passed(opener));
  // the party is strace, the opener its child
  pid_t traced = 0;
  for (unsigned i = 0; i < kLimitSeconds * 1000 && traced == 0; ++i) {
    const std::string at = "/proc/" + std::to_string(opener.pid) + "/task/" +
                           std::to_string(opener.pid) + "/children";
    FILE* f = fopen(at.c_str(), "r");
    int pid = 0;
    if (f && fscanf(f, "%d", &pid) == 1) traced = pid;
    if (f) fclose(f);
    if (traced == 0) usleep(1000);
  }
  ASSERT_NE(0, traced);
  ASSERT_TRUE(Stopped(traced));
  last.reset();   // the last user: the name goes
  CProcRWLock again(n.c_str());
  CAutoRWLock<CProcRWLock> w(again);
  again.WriteLock(w);
  // Under strace a stop of tracing reads as a stop too, so the opener may
  // come to its open only now and stop there: it is let go until it ends.
  int status = 0;
  pid_t r = 0;
  for (unsigned i = 0; i < kLimitSeconds * 1000 && r == 0; ++i) {
    kill(traced, SIGCONT);
    r = waitpid(opener.pid, &status, WNOHANG);
    if (r == 0) usleep(1000);
  }
  int end = -1;
  if (r == opener.pid) {
    close(opener.gate);
    end = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    kill(traced, SIGKILL);
    kill(opener.pid, SIGKILL);
    Reap(opener);
  }
  EXPECT_EQ(0, end) << "the opener got in on the removed lock beside the writer";
}

// An opener waits for a creator's set-up as long as the clock says, however
// long each of its pauses takes (here each is made 10 ms longer).
TEST(KilledParty, SetUpWaitEndsByTheClock) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject delays here";
  const std::string n = Name("setup");
  // An event's object as its creator left it when killed before its set-up:
  // sized (a count, a mark and a flag), never marked.
  const int fd = shm_open(("/" + n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(-1, fd);
  ASSERT_EQ(0, ftruncate(fd, 12));
  close(fd);
  Party opener = SpawnChild({"-e", "trace=clock_nanosleep,nanosleep", "-e",
                             "inject=clock_nanosleep,nanosleep:delay_exit=10000"},
                            "open:" + n);
  ASSERT_NE(-1, opener.pid);
  ASSERT_TRUE(Passed(opener));   // it started
  EXPECT_TRUE(Passed(opener)) << "the set-up wait went on past its time";
  kill(opener.pid, SIGKILL);
  Reap(opener);
  shm_unlink(("/" + n).c_str());
}

// A raiser killed at any call to the kernel, between its count of raises
// and the wake too, leaves no waiter asleep past a raise it made.
TEST(KilledParty, RaiserAtEveryCallWakesItsWaiters) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject signals here";
  const std::string n = Name("killraise");
  CProcEvent ev(false, n.c_str());
  int raisedByTheDead = 0;
  for (int k = 1; k <= 200; ++k) {
    SCOPED_TRACE(k);
    ev.Reset();
    Party waiter = Start([&](int gate) {
      CProcEvent mine(n.c_str());
      Open(gate);
      if (mine.Wait()) Open(gate);
    });
    ASSERT_TRUE(Passed(waiter));
    ASSERT_TRUE(Asleep(waiter.pid));
    Party raiser = SpawnChild(
        {"-e", "trace=futex", "-e", "inject=futex:signal=SIGKILL:when=" + std::to_string(k)},
        "raise:" + n);
    ASSERT_NE(-1, raiser.pid);
    const int end = Reap(raiser);
    ASSERT_TRUE(end == 0 || end == 128 + SIGKILL) << "the raiser ended with " << end;
    if (ev.IsRaised()) {
      if (end != 0) ++raisedByTheDead;
      EXPECT_TRUE(Passed(waiter)) << "the waiter slept on past the raise of a killed raiser";
    }
    End(waiter, SIGKILL);
    if (end == 0) break;   // past the raiser's last call
  }
  EXPECT_GT(raisedByTheDead, 0);
}

// A holder or an acquirer that is stopped holds up timed acquisitions of
// other processes no longer than their count.
TEST(StoppedParty, TimedAcquisitionsEndByTheirDeadline) {
  const std::string n = Name("stoprw");
  CProcRWLock lock(n.c_str());
  // A reader that holds, then a writer that waits behind it with the entry
  // held; each is stopped in turn.
  auto holder = [&](bool write) {
    return Start([&n, write](int gate) {
      CProcRWLock* mine = new CProcRWLock(n.c_str());   // dies with it
      auto* g = new CAutoRWLock<CProcRWLock>(*mine);
      Open(gate);
      write ? mine->WriteLock(*g) : mine->ReadLock(*g);
      Open(gate);
    });
  };
  Party reader = holder(false);
  ASSERT_TRUE(Passed(reader));
  ASSERT_TRUE(Passed(reader));   // it holds
  kill(reader.pid, SIGSTOP);
  Party writer = holder(true);
  ASSERT_TRUE(Passed(writer));
  // The writer waits inside its acquisition once a read of ours is refused.
  for (unsigned i = 0; i < kLimitSeconds * 1000 && TakenNow(lock, false); ++i) usleep(1000);
  kill(writer.pid, SIGSTOP);
  ASSERT_TRUE(Stopped(reader.pid) && Stopped(writer.pid));
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write);
    EXPECT_EQ("", Bounded(
                      [&] {
                        CProcRWLock other(n.c_str());
                        return !TakenNow(other, write, 200);
                      },
                      10));
  }
  End(reader, SIGKILL);
  End(writer, SIGKILL);
  EXPECT_TRUE(TakenNow(lock, true, kLimitSeconds * 1000));
}
