// A compile or a match that runs out of memory says so: std::bad_alloc,
// never a null handle as for a refused pattern, never an end of the
// process; a pattern nested too deep for the stack is refused.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <string>

#include "strings/strings.h"
#include "text/text_regex_engine.h"
#include "test_support.h"
#include "regex_test_support.h"

using namespace Vorn;

namespace {

const uint8_t E = kRegExtended;

// What a compile of the pattern gave under a soft address-space limit of
// `extra` bytes above what the process maps now, and whether, the limit
// lifted, the same pattern compiles and matches: 'c' compiled (or found),
// 'm' bad_alloc, 'n' a null handle (or no match), 'x' anything else.
struct Outcome {
  char byHandle, bySearch;
  bool afterwards;
};

size_t MappedNow() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Limits the address space to what is mapped now and extra more; the limit
// it replaced.
rlimit LimitAddressSpace(size_t extra) {
  rlimit old;
  getrlimit(RLIMIT_AS, &old);
  rlimit lim = old;
  lim.rlim_cur = MappedNow() + extra;
  setrlimit(RLIMIT_AS, &lim);
  return old;
}

template <class F>
char Try(F f) {
  try {
    return f() ? 'c' : 'n';
  } catch (const std::bad_alloc&) {
    return 'm';
  } catch (...) {
    return 'x';
  }
}

Outcome UnderLimit(const wstringEx& pat, const wstringEx& subject, size_t extra) {
  int fds[2];
  if (pipe(fds) != 0) return Outcome{'x', 'x', false};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::set_new_handler(nullptr);  // our own allocations throw as well
    const rlimit old = LimitAddressSpace(extra);
    RegExGroups g;
    Outcome o;
    o.byHandle = Try([&] { return bool(wstringEx::RegExCompile(pat, false, true, E, true)); });
    o.bySearch = Try([&] {
      return subject.RegExSearch(g, pat, 0, 0, false, true, E, 0, false, true, true);
    });
    setrlimit(RLIMIT_AS, &old);
    o.afterwards = subject.RegExSearch(g, pat, 0, 0, false, true, E, 0, false, true, true) &&
                   g[0].first == 1;
    ssize_t w = write(fds[1], &o, sizeof o);
    _exit(w == sizeof o ? 0 : 1);
  }
  close(fds[1]);
  Outcome o{'x', 'x', false};
  if (pid < 0 || read(fds[0], &o, sizeof o) != sizeof o) o = Outcome{'x', 'x', false};
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o.byHandle = 'x';
  return o;
}

// True in the process that runs test alone; elsewhere runs it so, checks
// that it passed, and gives false.
bool InAFreshProcess(const char* test) {
  if (std::getenv("VN_REGEX_MEMORY_FRESH")) return true;
  const std::string cmd = "VN_REGEX_MEMORY_FRESH=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=" + test;
  std::string out;
  const int status = vntest::RunCommand(cmd, out);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
  return false;
}

TEST(RegexMemory, CompileOutOfMemoryRaisesBadAlloc) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#endif
  // in a process of its own: a heap that other tests grew serves a
  // compile under any limit
  if (!InAFreshProcess("RegexMemory.CompileOutOfMemoryRaisesBadAlloc")) return;
  // a pattern whose compile needs some megabytes; the engine is set up first
  std::wstring p;
  for (int i = 0; i < 30; ++i) p += L"[ab]{1,100}";
  const wstringEx pat(p.c_str(), p.size());
  wstringEx subject(L"z");
  for (int i = 0; i < 40; ++i) subject += L"a";
  ASSERT_TRUE(wstringEx::RegExCompile(L"a", false, true, E, false));
  bool ranOut = false, compiled = false;
  for (size_t extra = size_t(1) << 20; extra <= size_t(128) << 20; extra *= 2) {
    const Outcome o = UnderLimit(pat, subject, extra);
    SCOPED_TRACE(extra >> 20);
    EXPECT_TRUE(o.byHandle == 'c' || o.byHandle == 'm') << "outcomes " << o.byHandle << o.bySearch;
    // a search may also find no match when the match itself runs short
    EXPECT_NE('x', o.bySearch);
    ranOut = ranOut || o.byHandle == 'm';
    compiled = compiled || o.byHandle == 'c';
    EXPECT_TRUE(o.afterwards);
  }
  EXPECT_TRUE(ranOut);
  EXPECT_TRUE(compiled);
}

// ---- memory running out at the engine's first use ----------------------------

// What became of a child's first compile and match under a limit of extra
// bytes above what it maps: its exit status, what it wrote to stderr, and
// 'c' (compiled and found), 'm' (std::bad_alloc), 'x' (anything else) or
// 0 (it ended before it could tell).
struct FirstUse {
  int status = 0;
  std::string err;
  char outcome = 0;
};

// Runs body in a child whose stderr is caught: its exit status (-1 when it
// could not be run or waited for), its stderr, and the n bytes body gave
// (zeros where the child ended before it told). The child exits 0 once
// they are sent.
struct ChildRun {
  int status = -1;
  std::string err, out;
};
template <class Body>
ChildRun RunInChild(size_t n, Body body) {
  ChildRun r;
  r.out.assign(n, '\0');
  int out[2], err[2];
  if (pipe(out) != 0) return r;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    dup2(err[1], 2);
    close(err[1]);
    const std::string told = body();
    _exit(write(out[1], told.data(), n) == ssize_t(n) ? 0 : 1);
  }
  close(out[1]);
  close(err[1]);
  char buf[512];
  ssize_t k;
  while ((k = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(k));
  std::string got(n, '\0');
  if (read(out[0], &got[0], n) == ssize_t(n)) r.out = got;
  close(out[0]);
  close(err[0]);
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  return r;
}

FirstUse FirstUseUnderLimit(size_t extra, bool libraryNewHandler, bool roomFirst) {
  const ChildRun c = RunInChild(1, [&] {
    if (!libraryNewHandler) std::set_new_handler(nullptr);
    if (!roomFirst) IMPL::CRegExProgram::SetFirstUseRoom(0);
    LimitAddressSpace(extra);
    auto use = [] {
      RegExGroups g;
      const RegExHandle h = wstringEx::RegExCompile(L"a(b)", false, true, E, false);
      return h && wstringEx(L"xab").RegExExec(g, h, 0, 0, 0, false, true) &&
             stringEx("xab").RegExSearch(g, "b", 0, 0, false, true, E, 0, false, false, true);
    };
    const char o = Try(use);
    // a use after running out returns, also where Tcl's setup stopped
    // holding its locks; a hang ends the child
    alarm(60);
    Try(use);
    return std::string(1, o);
  });
  FirstUse r;
  r.status = c.status;
  r.err = c.err;
  r.outcome = c.out[0];
  return r;
}

// Memory running out at the engine's first use gives the caller
// std::bad_alloc, or ends the process with a line on stderr that says so;
// never an end in silence. With the library's own handler of a failed
// allocation and without it; with the room asked for first, and without
// it (then the engine itself runs out).
TEST(RegexMemory, FirstUseOutOfMemoryIsNeverSilent) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#endif
  // in a process of its own, which has not used the engine yet
  if (!InAFreshProcess("RegexMemory.FirstUseOutOfMemoryIsNeverSilent")) return;
  for (int mode = 0; mode < 4; ++mode) {
    const int handler = mode & 1, room = (mode & 2) == 0;
    size_t clean = 0, told = 0, fine = 0;
    for (size_t extra = 0; extra <= size_t(12) << 20; extra += size_t(128) << 10) {
      const FirstUse r = FirstUseUnderLimit(extra, handler != 0, room != 0);
      SCOPED_TRACE(std::to_string(extra >> 10) + " KiB, the library's new handler " +
                   std::to_string(handler) + ", room asked for " + std::to_string(room));
      const bool exited = r.status >= 0 && WIFEXITED(r.status);
      if (exited && WEXITSTATUS(r.status) == 0 && (r.outcome == 'm' || r.outcome == 'c')) {
        (r.outcome == 'm' ? clean : fine)++;
        continue;
      }
      const bool says = r.err.find("not enough memory") != std::string::npos;
      EXPECT_TRUE(exited && WEXITSTATUS(r.status) == 255 && says)
          << "status " << r.status << ", outcome " << (r.outcome ? r.outcome : '-')
          << ", stderr \"" << r.err << "\"";
      told += says;
    }
    EXPECT_GT(clean + told, 0u) << "no limit was tight enough";
    EXPECT_GT(fine, 0u) << "no limit was wide enough";
    if (room) {
      // memory running out before the engine's first use is the caller's
      EXPECT_EQ(0u, told);
      EXPECT_GT(clean, 0u);
    }
    // and so is memory running out inside Tcl, where nothing but the
    // library's handler of a failed allocation ends the process
    if (!handler) {
      EXPECT_EQ(0u, told);
    }
    std::printf("new handler %d, room %d: %zu std::bad_alloc, %zu ends that said so, "
                "%zu compiled\n", handler, room, clean, told, fine);
  }
}

// ---- memory running out inside a match ----------------------------------------

// What a match by handle gave under a limit of extra bytes above what the
// child maps after compiling: 'c' found, 'm' std::bad_alloc, 'f' the
// engine's failure (false or kRegExFailed), 'x' anything else.
char MatchUnderLimit(const RegExHandle& h, const wstringEx& subject, size_t extra, bool replace,
                     bool onThread) {
  int fds[2];
  if (pipe(fds) != 0) return 'x';
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::set_new_handler(nullptr);
    char o = 'x';
    auto match = [&] {
      try {
        if (replace) {
          wstringEx out;
          const size_t n = subject.RegExReplaceAllTo(out, h, L"-", 0, false, false);
          o = n == 1 ? 'c' : n == kRegExFailed ? 'f' : 'x';
        } else {
          RegExGroups g;
          o = subject.RegExExec(g, h, 0, 0, 0, false, true) ? 'c' : 'f';
        }
      } catch (const std::bad_alloc&) {
        o = 'm';
      } catch (...) {
      }
    };
    // a thread made before the limit, whose first use of the engine is
    // this match
    std::mutex lock;
    std::condition_variable cv;
    bool go = false;
    std::thread t;
    if (onThread) {
      t = std::thread([&] {
        std::unique_lock<std::mutex> l(lock);
        cv.wait(l, [&] { return go; });
        match();
      });
    }
    // the heap's free room (what the compile gave back) taken and held
    // first, so that the match needs room of its own
    LimitAddressSpace(0);
    void* held = nullptr;
    for (size_t size = 64 << 10; size >= 16; size /= 4) {
      while (void* p = std::malloc(size)) {
        *static_cast<void**>(p) = held;
        held = p;
      }
    }
    LimitAddressSpace(extra);
    if (onThread) {
      {
        std::lock_guard<std::mutex> l(lock);
        go = true;
      }
      cv.notify_one();
      t.join();
    } else {
      match();
    }
    ssize_t w = write(fds[1], &o, 1);
    _exit(w == 1 ? 0 : 1);
  }
  close(fds[1]);
  char o = 'x';
  if (pid < 0 || read(fds[0], &o, 1) != 1) o = 'x';
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o = 'x';
  return o;
}

// The engine's tables for a match of a large pattern take megabytes; when
// they cannot be had, the caller gets std::bad_alloc, as for any other
// allocation, never the engine's failure; also on a thread whose first use
// of the engine is the match (the engine's thread data cannot fail softly).
TEST(RegexMemory, MatchOutOfMemoryRaisesBadAlloc) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#endif
  if (!InAFreshProcess("RegexMemory.MatchOutOfMemoryRaisesBadAlloc")) return;
  std::wstring p;
  for (int i = 0; i < 30; ++i) p += L"[ab]{1,100}";
  const RegExHandle h = wstringEx::RegExCompile(wstringEx(p.c_str(), p.size()), false, true, E,
                                                false);
  ASSERT_TRUE(h);
  wstringEx subject(L"z");
  for (int i = 0; i < 40; ++i) subject += L"a";
  for (int way = 0; way < 4; ++way) {
    const bool replace = way & 1, onThread = way & 2;
    size_t ranOut = 0, found = 0;
    for (size_t extra = 0; extra <= size_t(48) << 20; extra += size_t(1) << 20) {
      const char o = MatchUnderLimit(h, subject, extra, replace, onThread);
      EXPECT_TRUE(o == 'c' || o == 'm') << o << " at " << (extra >> 20) << " MiB, replace "
                                        << replace << ", on a thread " << onThread;
      ranOut += o == 'm';
      found += o == 'c';
    }
    EXPECT_GT(ranOut, 0u) << "no limit was tight enough";
    EXPECT_GT(found, 0u) << "no limit was wide enough";
  }
}

// Memory running out while a match's groups are found leaves the thread's
// kept automata whole: the same match then finds the same groups.
TEST(RegexMemory, GroupsFoundAfterRunningOut) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#endif
  if (!InAFreshProcess("RegexMemory.GroupsFoundAfterRunningOut")) return;
  const RegExHandle h = stringEx::RegExCompile("***:(?:(\\w)|\\s|[.])+?((?:.|\n)+?)(\\w)$",
                                               false, false, E, false);
  ASSERT_TRUE(h);
  std::string text;
  for (size_t i = 0; text.size() < (size_t(256) << 10); ++i)
    text += std::string(i % 5 ? "word" : "end.\n") + std::to_string(i % 97) + " ";
  text += "z";
  const stringEx subject(text.c_str()), warm("ab cd. ef\ngh");
  RegExGroups want, g;
  ASSERT_TRUE(warm.RegExExec(g, h, 0, 0, 0, false, true));  // the thread keeps automata
  ASSERT_TRUE(subject.RegExExec(want, h, 0, 0, 0, false, true));
  size_t ranOut = 0, found = 0;
  for (size_t extra = 0; extra <= size_t(6) << 20; extra += size_t(96) << 10) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::set_new_handler(nullptr);
      const rlimit old = LimitAddressSpace(extra);
      RegExGroups got;
      char o[2] = {Try([&] { return subject.RegExExec(got, h, 0, 0, 0, false, true); }), 'x'};
      setrlimit(RLIMIT_AS, &old);
      o[1] = subject.RegExExec(got, h, 0, 0, 0, false, true) && got == want ? 'c' : 'x';
      ssize_t w = write(fds[1], o, 2);
      _exit(w == 2 ? 0 : 1);
    }
    close(fds[1]);
    char o[2] = {'x', 'x'};
    if (read(fds[0], o, 2) != 2) o[0] = o[1] = 'x';
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (extra >> 10) << " KiB";
    EXPECT_TRUE(o[0] == 'c' || o[0] == 'm') << o[0] << " at " << (extra >> 10) << " KiB";
    EXPECT_EQ('c', o[1]) << "after running out at " << (extra >> 10) << " KiB";
    ranOut += o[0] == 'm';
    found += o[0] == 'c';
  }
  EXPECT_GT(ranOut, 0u) << "no limit was tight enough";
  EXPECT_GT(found, 0u) << "no limit was wide enough";
}

// ---- memory running out in Tcl's own allocations inside the engine -------------

// What a thread's first compile or match gave when Tcl's allocator can get
// no new chunk (its thread data, the first thing the engine asks of it, is
// then made by Tcl's panic for memory), and what the same thread's next
// try gave once the memory was back: 'c' compiled (and found), 'm'
// std::bad_alloc, 'x' anything else, 0 the child ended before it told.
struct TclRunOut {
  int status = -1;
  std::string err;
  char first = 0, again = 0;
};

TclRunOut FirstUseWithoutTclsChunk(bool match) {
  const ChildRun c = RunInChild(2, [&] {
    std::set_new_handler(nullptr);
    // the thread takes from the one heap that is held below
    mallopt(M_ARENA_MAX, 1);
    const RegExHandle h = stringEx::RegExCompile("a(b)", false, false, E, false);
    auto use = [&] {
      if (!match) return bool(stringEx::RegExCompile("a(b)", false, false, E, false));
      RegExGroups g;
      return stringEx("xab").RegExExec(g, h, 0, 0, 0, false, true) && g.size() == 2 &&
             g[1].first == 2;
    };
    std::mutex lock;
    std::condition_variable cv;
    int step = 0;
    char o[2] = {0, 0};
    auto waitFor = [&](int s) {
      std::unique_lock<std::mutex> l(lock);
      cv.wait(l, [&] { return step >= s; });
    };
    auto reach = [&](int s) {
      {
        std::lock_guard<std::mutex> l(lock);
        step = s;
      }
      cv.notify_all();
    };
    std::thread t([&] {
      IMPL::CRegExProgram::SetFirstUseRoom(0);  // straight to the engine
      std::free(std::malloc(64));               // the thread's own cache of the C library
      waitFor(1);
      o[0] = Try(use);
      reach(2);
      waitFor(3);
      o[1] = Try(use);
    });
    // Tcl asks the C library for chunks of 16284 bytes: every free block
    // that holds one is taken, and the heap cannot grow; a smaller block
    // stays free for what our own code asks on the way
    const rlimit old = LimitAddressSpace(0);
    void* small = std::malloc(8 << 10);
    void* held = nullptr;
    for (size_t size : {size_t(64) << 10, size_t(16284)}) {
      while (void* p = std::malloc(size)) {
        *static_cast<void**>(p) = held;
        held = p;
      }
    }
    std::free(small);
    reach(1);
    waitFor(2);
    setrlimit(RLIMIT_AS, &old);
    while (held) {
      void* next = *static_cast<void**>(held);
      std::free(held);
      held = next;
    }
    reach(3);
    t.join();
    return std::string(o, 2);
  });
  TclRunOut r;
  r.status = c.status;
  r.err = c.err;
  r.first = c.out[0];
  r.again = c.out[1];
  return r;
}

// Memory running out inside the engine's call of Tcl's allocator, which
// cannot fail softly, gives the caller of the compile or the match
// std::bad_alloc, not an end of the process; the thread's engine works
// once memory is back.
TEST(RegexMemory, TclRunningOutInsideTheEngineRaisesBadAlloc) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#endif
  // in a process of its own: no thread gave Tcl's allocator blocks back
  if (!InAFreshProcess("RegexMemory.TclRunningOutInsideTheEngineRaisesBadAlloc")) return;
  for (bool match : {false, true}) {
    const TclRunOut r = FirstUseWithoutTclsChunk(match);
    SCOPED_TRACE(match ? "a match" : "a compile");
    EXPECT_TRUE(r.status >= 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "status " << r.status << ", stderr \"" << r.err << "\"";
    EXPECT_EQ('m', r.first);
    EXPECT_EQ('c', r.again);
  }
}

// The thread's stack bounds are learnt by a call that allocates: short of
// memory it fails, and the room it gives must not pass for a pattern too
// deep or a match for none. The stand-in fails only on a thread that asks.
thread_local bool t_attrOutOfMemory = false;
}  // namespace
#if !defined(VN_SANITIZE_ADDRESS) && !defined(VN_SANITIZE_THREAD)
extern "C" int pthread_getattr_np(pthread_t th, pthread_attr_t* attr) {
  using Real = int (*)(pthread_t, pthread_attr_t*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
  return t_attrOutOfMemory ? ENOMEM : real(th, attr);
}
#endif
namespace {

TEST(RegexMemory, StackBoundsUnknownForMemoryRaiseBadAlloc) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers' runtime learns the stack by the same call";
#endif
  const wstringEx pat(L"(a+)(b)\\2?"), subject(L"xxxaaab");
  const RegExHandle h = wstringEx::RegExCompile(pat, false, true, E, false);
  ASSERT_TRUE(h);
  // each on a fresh thread, whose bounds are not known yet
  char compiled = 'x', matched = 'x';
  std::thread([&] {
    t_attrOutOfMemory = true;
    compiled = Try([&] { return bool(wstringEx::RegExCompile(pat, false, true, E, false)); });
  }).join();
  std::thread([&] {
    t_attrOutOfMemory = true;
    RegExGroups g;
    matched = Try([&] { return subject.RegExExec(g, h, 0, 0, 0, false, true); });
  }).join();
  EXPECT_EQ('m', compiled);
  EXPECT_EQ('m', matched);
  RegExGroups g;
  EXPECT_TRUE(subject.RegExExec(g, h, 0, 0, 0, false, true));
}

// ---- nesting deeper than the stack takes ---------------------------------------

std::string Rep(const char* s, size_t n) {
  std::string r;
  while (n--) r += s;
  return r;
}

using vntest::Of;
using vntest::OnStack;

// Ours, as vntest::kTclIndicesProc writes Tcl's; "refused: " and
// the reason for a pattern refused.
template <class S>
std::string OurIndices(const std::string& pat, const std::string& subject) {
  stringEx reason;
  const RegExHandle h = S::RegExCompile(Of<S>(pat), false, false, kRegExtended, false, reason);
  if (!h) return "refused: " + std::string(reason.c_str());
  RegExGroups g;
  if (!Of<S>(subject).RegExExec(g, h, 0, 0, 0, false, true)) return "-1 -1 -1 -1";
  std::string r;
  for (size_t k = 0; k < 2; ++k) {
    const bool took = k < g.size() && (k == 0 || g[k].first + 1 != 0);
    const long s = took ? long(g[k].first) : -1, e = took ? long(g[k].first + g[k].second) - 1 : -1;
    r += (k ? " " : "") + std::to_string(s) + " " + std::to_string(e);
  }
  return r;
}

// Patterns nested past what the engine's recursion takes on the stack are
// refused at compile time as too complex, by handle and by search, on a
// thread with a small stack; those at the bounds compile and match there
// as Tcl's own regexp does. Run alone: a crash fails this test only.
TEST(RegexNesting, DeeperThanTheStackTakesIsRefused) {
  if (!InAFreshProcess("RegexNesting.DeeperThanTheStackTakesIsRefused")) return;
  const size_t G = kRegExMaxGroupNesting, L = kRegExMaxLookaheadNesting;
  const std::string subject = "xaaab";
  const std::vector<std::string> refused = {
      "***:" + Rep("(?=", 500) + "a" + Rep(")", 500) + "a",
      Rep("(", 30000) + "a" + Rep(")", 30000),
      "***:" + Rep("(?=", L + 1) + "a" + Rep(")", L + 1) + "a",
      Rep("(", G + 1) + "a" + Rep(")", G + 1),
      "***:" + Rep("(?:", G) + "(?!b)a" + Rep(")", G),
  };
  // at the bounds, in every mix, each with a back-reference or a group
  // whose place Tcl must work out
  const std::vector<std::string> taken = {
      "***:" + Rep("(?=", L) + "a" + Rep(")", L) + "a",
      "***:" + Rep("(", G) + "a" + Rep(")", G) + "\\1",
      "***:" + Rep("(", G - L - 1) + Rep("(?=", L) + "(a)" + Rep(")", L) + Rep(")", G - L - 1) +
          "a\\1",
      "***:" + Rep("(?!", L) + Rep("(b|", G - L) + "a" + Rep(")", G - L) + Rep(")", L) + "(a+)b",
      "***:" + Rep("(a*", G - L) + Rep("(?!x", L) + "b" + Rep(")", L) + Rep(")", G - L),
      Rep("(", G) + "a" + Rep(")", G) + "b",
  };
  std::vector<std::vector<std::string> > table;
  for (const std::string& p : taken) table.push_back({p, subject});
  std::vector<vntest::TclAnswer> tcl;
  std::string why;
  ASSERT_TRUE(vntest::TclAnswers(vntest::kTclIndicesProc, table, tcl, why)) << why;
  const size_t kSmallStack = size_t(256) << 10;
  OnStack(kSmallStack, [&] {
    for (const std::string& p : refused) {
      SCOPED_TRACE(p.substr(0, 40) + "... of " + std::to_string(p.size()) + " units");
      EXPECT_EQ("refused: regular expression is too complex", OurIndices<stringEx>(p, subject));
      EXPECT_EQ("refused: regular expression is too complex", OurIndices<wstringEx>(p, subject));
      RegExGroups g;
      EXPECT_FALSE(stringEx(subject.c_str()).RegExSearch(g, p.c_str(), 0, 0, false, true,
                                                         kRegExtended, 0, false, true, true));
      EXPECT_FALSE(Of<wstringEx>(subject).RegExIsMatch(Of<wstringEx>(p), 0, 0, false, true,
                                                       kRegExtended, 0, false, true, true));
    }
    for (size_t k = 0; k < taken.size(); ++k) {
      SCOPED_TRACE(taken[k]);
      EXPECT_TRUE(tcl[k].ok) << tcl[k].text;
      EXPECT_EQ(tcl[k].text, OurIndices<stringEx>(taken[k], subject));
      EXPECT_EQ(tcl[k].text, OurIndices<wstringEx>(taken[k], subject));
    }
  });
}

}  // namespace
