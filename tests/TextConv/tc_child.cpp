/*
 * Runs one disabled gtest case of this same executable in a forked child under a chosen locale
 * environment, and reports whether it passed along with everything it printed. RunChild copies the
 * parent environment minus its locale variables, appends the caller's entries, and re-executes
 * /proc/self/exe with a filter naming TextConvChild.DISABLED_ plus the given name. TestLocaleDir
 * compiles a few locales with localedef into a directory under the test binary directory.
 * BuildShim compiles a C source string into a shared object there.
 */
#include "tc_child.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace tctest {

namespace {

// The LC_ prefix also covers LC_ALL, so the child sees only the locale settings the caller passes
// in.
bool IsLocaleVar(const char* e) {
  return strncmp(e, "LANG=", 5) == 0 || strncmp(e, "LC_", 3) == 0 || strncmp(e, "LOCPATH=", 8) == 0 ||
         strncmp(e, "LANGUAGE=", 9) == 0;
}

// readlink does not terminate the buffer, so the returned length sets the string's size; on
// failure the result is empty.
std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace

ChildResult RunChild(const std::string& name, const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (!IsLocaleVar(*e)) envs.push_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  std::string exe = SelfExe();
  std::string filter = "--gtest_filter=TextConvChild.DISABLED_" + name;
  std::vector<char*> argv = {&exe[0], &filter[0], const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};

  ChildResult r{false, std::string()};
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  // In the child, stdout and stderr both go into the pipe and stdin reads /dev/null; exit code 127
  // marks a failed execve.
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write end so that read returns 0 once the child exits; without this the
  // loop would block forever.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.output.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Exit status 0 alone is not enough: a filter that matches nothing still exits 0, but prints "0
  // tests", so the summary must show that one test passed.
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    r.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               r.output.find("[  PASSED  ] 1 test") != std::string::npos;
  return r;
}

// The directory is built once per process. Locales whose LC_CTYPE already exists are skipped. If
// localedef cannot run or leaves no LC_CTYPE, the empty string is cached and returned on every
// later call.
const std::string& TestLocaleDir() {
  static std::string s_dir = [] {
    std::string dir = std::string(VN_TEST_BINDIR) + "/tconv-locales";
    mkdir(dir.c_str(), 0755);
    static const char* const kLocales[][3] = {{"de_DE", "ISO-8859-1", "de_DE.ISO-8859-1"},
                                              {"ru_RU", "KOI8-R", "ru_RU.KOI8-R"},
                                              {"tr_TR", "ISO-8859-9", "tr_TR.ISO-8859-9"}};
    for (auto& l : kLocales) {
      std::string out = dir + "/" + l[2];
      struct stat st;
      if (stat((out + "/LC_CTYPE").c_str(), &st) == 0) continue;
      std::string cmd = std::string("localedef -i ") + l[0] + " -f " + l[1] + " '" + out + "' >/dev/null 2>&1";
      if (system(cmd.c_str()) == -1) return std::string();
      if (stat((out + "/LC_CTYPE").c_str(), &st) != 0) return std::string();
    }
    return dir;
  }();
  return s_dir;
}

// Writes the source to <name>.c and compiles it into <name>.so with the extra link arguments;
// returns that path, or an empty string if the compiler fails.
std::string BuildShim(const std::string& name, const char* source, const std::string& libs) {
  const std::string base = std::string(VN_TEST_BINDIR) + "/" + name;
  std::ofstream(base + ".c") << source;
  const std::string cmd = "cc -shared -fPIC -o '" + base + ".so' '" + base + ".c' " + libs + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0 ? base + ".so" : std::string();
}

}  // namespace tctest

// glibc's setlocale keeps the split LOCPATH it read without freeing it.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
