// Helpers shared by the tests of several modules.
#ifndef VORN_TESTS_TEST_SUPPORT_H
#define VORN_TESTS_TEST_SUPPORT_H

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "strings/strings.h"

extern char** environ;

namespace vntest {

inline std::string S(const Vorn::stringEx& s) { return std::string(s.c_str(), s.size()); }
// Each unit's low byte: for texts the test knows to be ASCII.
inline std::string W(const Vorn::wstringEx& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) r += static_cast<char>(s[i]);
  return r;
}

#ifdef VN_TEST_BINDIR
// A path in the build folder, for files a test leaves for the next run to replace.
inline std::string Tmp(const char* name) { return std::string(VN_TEST_BINDIR) + "/" + name; }
#endif

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline Vorn::byteEx Bytes(std::initializer_list<int> b) {
  Vorn::byteEx r;
  for (int x : b) r.push_back(static_cast<unsigned char>(x));
  return r;
}

// Runs body and returns the code and text of the E it threw (code -1 if none).
struct Caught {
  int code = -1;
  std::string msg;
};
template <class E, class F>
Caught CatchExp(F body) {
  Caught c;
  try {
    body();
  } catch (const E& e) {
    c.code = static_cast<int>(e.m_nCode);
    c.msg = S(e.m_strMsg);
  }
  return c;
}

// Runs body and returns the E it threw; a failure and an empty E if none.
template <class E, class F>
E Thrown(F body) {
  try {
    body();
  } catch (E& e) {
    return e;
  }
  ADD_FAILURE() << "no exception thrown";
  return E(Vorn::stringEx(), 0);
}

// A POSIX ACL in the form of the system.posix_acl_* extended attributes:
// version 2, then per entry its tag, permissions and id (little-endian).
struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};
const uint32_t kAclNoId = 0xFFFFFFFF;
enum : uint16_t { kAclUserObj = 1, kAclUser = 2, kAclGroupObj = 4, kAclMask = 0x10, kAclOther = 0x20 };
inline std::string AclAttr(const std::vector<AclEntry>& entries) {
  std::string r;
  auto put = [&r](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) r += char((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return r;
}

// A private temporary folder made from a mkdtemp template, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  explicit TempDir(const char* tmpl) : tmpl_(tmpl) {}
  void SetUp() override {
    std::string t = tmpl_;
    ASSERT_NE(mkdtemp(&t[0]), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    // a folder a test left without its owner's rights is no root's to
    // remove for a normal user: give them back first
    std::string cmd = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed: " << dir_;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& bytes) const {
    int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string Get(const std::string& name) const {
    std::string out;
    int fd = ::open(Path(name).c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  std::string dir_;

 private:
  const char* tmpl_;
};

// Runs a shell command, its standard error with its output; returns what
// pclose gives (-1 when it could not start) and the output in out.
inline int RunCommand(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* f = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
  return pclose(f);
}

// ---- memory running out ----
// An address-space limit cannot work under the sanitizers, which reserve
// far more than any limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

// The process's address space now, in bytes.
inline size_t AddressSpace() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  if (fscanf(f, "%lu", &pages) != 1) pages = 0;
  fclose(f);
  return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

enum Outcome { kBadAlloc = 0, kOtherException = 1, kReturned = 2 };

// Runs call in a child with headroom bytes of address space left; the
// child's exit status (an Outcome), or -1 when it did not exit on its own
// (the unexpected-exception handler ends a process with 255).
inline int UnderLimit(size_t headroom, const std::function<void()>& call) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlim_t limit = rlim_t(AddressSpace() + headroom);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    try {
      call();
    } catch (std::bad_alloc&) {
      _exit(kBadAlloc);
    } catch (...) {
      _exit(kOtherException);
    }
    _exit(kReturned);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child that is user and group uid alone (root can become
// anyone); the child's exit status, 255 when it could not become uid, -1
// when it did not exit on its own.
inline int AsUser(uid_t uid, const std::function<int()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(255);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the current test again, in a child ----
// Runs the current test once more in a child (this binary, filtered to the
// test) with environment env, and fails unless the child passes; why names
// the child's condition in that failure.
inline void RerunCurrentTest(std::vector<std::string> env, const char* why) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char arg0[] = "rerun";
  char* argv[] = {arg0, const_cast<char*>(filter.c_str()), nullptr};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test fails " << why << " (status " << status << ")";
}

// ---- a heap that fills the blocks it hands out ----
// Runs the current test once more in a child whose malloc fills every block
// with 0x5a, its per-thread cache off so that no block skips the fill. A
// unit the code never wrote then reads 0x5a there, not the zero that fresh
// heap pages hold. The sanitizers' allocators fill blocks themselves.
// Returns at once inside that child.
inline void RerunWithFilledHeap() {
  static const char kMark[] = "VN_TEST_FILLED_HEAP=1";
  if (getenv("VN_TEST_FILLED_HEAP")) return;
  std::vector<std::string> env = {kMark,
                                  "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:"
                                  "glibc.malloc.perturb=165"};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "GLIBC_TUNABLES=", 15) != 0) env.push_back(*e);
  RerunCurrentTest(env, "when the heap's blocks come filled");
}

// ---- the C locale ----
// The library takes the system encoding from the environment once per
// process, so a test of the C locale (env -i: cron, services) runs in a
// child whose environment names no locale. False in the parent, which has
// run that child and checked that it passed; true inside the child, which
// goes on with the test.
inline bool InCLocaleChild() {
  static const char kMark[] = "VN_TEST_C_LOCALE=1";
  if (getenv("VN_TEST_C_LOCALE")) return true;
  std::vector<std::string> env = {kMark};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "LANG=", 5) != 0 && strncmp(*e, "LC_", 3) != 0 &&
        strncmp(*e, "LANGUAGE=", 9) != 0)
      env.push_back(*e);
  RerunCurrentTest(env, "in the C locale");
  return false;
}

// glibc's setlocale keeps the split LOCPATH it read without freeing it. Weak:
// a test binary may name its own suppressions.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\n";
}

// ---- a locale of the system's sources, for a scope ----
// One category of a locale for the length of a scope, as a program that
// calls setlocale(LC_ALL, "") there has it. An installed one is taken (the
// first of names that loads and that shows() holds of); else lang.UTF-8 is
// made once per process with localedef in a private folder, which LOCPATH
// names while the scope lasts (the library may set the category again from
// its name). ok() is false, and why() says why, when none can be had.
class ScopedLocale {
 public:
  ScopedLocale(int category, const char* lang, std::initializer_list<const char*> names,
               bool (*shows)())
      : category_(category), shows_(shows) {
    const char* was = setlocale(category_, nullptr);
    old_ = was ? was : "C";
    for (const char* n : names)
      if (Take(n)) return;
    const Made& made = Folder(lang);
    if (made.dir.empty()) {
      why_ = made.why;
      return;
    }
    const char* path = getenv("LOCPATH");
    hadPath_ = path != nullptr;
    savedPath_ = path ? path : "";
    setenv("LOCPATH", made.dir.c_str(), 1);
    setPath_ = true;
    if (!Take((std::string(lang) + ".UTF-8").c_str()))
      why_ = "the locale made with localedef in " + made.dir + " does not load or does not show "
             "what the test needs";
  }
  ~ScopedLocale() {
    setlocale(category_, old_.c_str());
    if (!setPath_) return;
    if (hadPath_)
      setenv("LOCPATH", savedPath_.c_str(), 1);
    else
      unsetenv("LOCPATH");
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  struct Made {
    std::string dir, why;
    ~Made() {
      std::string out;
      if (!dir.empty()) RunCommand("rm -rf '" + dir + "'", out);
    }
  };
  bool Take(const char* name) {
    if (!setlocale(category_, name)) return false;
    if (shows_()) return ok_ = true;
    setlocale(category_, old_.c_str());
    return false;
  }
  static const Made& Folder(const std::string& lang) {
    static std::map<std::string, Made> s_made;   // by language; an entry never moves
    const bool fresh = s_made.find(lang) == s_made.end();
    Made& made = s_made[lang];
    if (!fresh) return made;
    char dir[] = "/tmp/vnlocale.XXXXXX";
    if (!mkdtemp(dir)) {
      made.why = std::string("no folder for a locale: ") + strerror(errno);
      return made;
    }
    const std::string name = lang + ".UTF-8";
    std::string out;
    RunCommand("localedef -c -i " + lang + " -f UTF-8 " + dir + "/" + name, out);
    struct stat st;
    if (stat((std::string(dir) + "/" + name + "/LC_CTYPE").c_str(), &st) != 0) {
      made.why = "no " + name + " locale is installed and localedef made none: " + out;
      RunCommand(std::string("rm -rf '") + dir + "'", out);
      return made;
    }
    made.dir = dir;
    return made;
  }
  int category_;
  bool (*shows_)();
  std::string old_, why_, savedPath_;
  bool ok_ = false, hadPath_ = false, setPath_ = false;
};

// ---- a decimal-comma locale ----
// LC_NUMERIC of a locale whose decimal point is "," (fr_FR, de_DE).
class CommaNumeric : public ScopedLocale {
 public:
  CommaNumeric()
      : ScopedLocale(LC_NUMERIC, "fr_FR", {"fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR.utf8", "de_DE.utf8"},
                     [] { return strcmp(localeconv()->decimal_point, ",") == 0; }) {}
};

// ---- a locale whose 'I' and 'i' are no case pair ----
// LC_CTYPE of tr_TR.UTF-8, where the C library's tolower('I') is 'I' and
// toupper('i') is 'i' (their Turkish pairs are no single bytes there).
class TurkishCtype : public ScopedLocale {
 public:
  TurkishCtype()
      : ScopedLocale(LC_CTYPE, "tr_TR", {"tr_TR.UTF-8", "tr_TR.utf8"},
                     [] {
                       // through the library: the compiler takes tolower's
                       // results for the C locale's and folds a test of them
                       return Vorn::CharToLower('I') == 'I' && Vorn::CharToUpper('i') == 'i';
                     }) {}
};

}  // namespace vntest

#endif
