// Running this test program again under strace, which injects faults: for
// the tests of several modules.
#ifndef VORN_TESTS_STRACE_HELPERS_H
#define VORN_TESTS_STRACE_HELPERS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs this test program under strace with opts (a later "-o" wins), only
// the test filter, with env added and its standard output dropped; the pid,
// or -1.
inline pid_t SpawnSelfUnderStrace(const std::vector<std::string>& opts, const std::string& filter,
                                  const std::vector<std::string>& env) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::vector<std::string> args = {"strace", "-f", "-qq", "-o", "/dev/null"};
  args.insert(args.end(), opts.begin(), opts.end());
  args.push_back(self);
  args.push_back("--gtest_filter=" + filter);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  // the leak check at exit can not run under a tracer
  std::vector<std::string> envs = env;
  envs.push_back("ASAN_OPTIONS=detect_leaks=0");
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
      envs.back() = std::string(*e) + ":detect_leaks=0";
    else
      envs.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  // the helper's report stays out of the caller's
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "strace", &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

// strace runs here and injects faults and signals.
inline bool StraceInjects() {
  return system(
             "strace -qq -o /dev/null -e trace=close -e inject=close:error=EIO:when=1000 "
             "true >/dev/null 2>&1") == 0;
}

// Waits for the traced run pid, ending it after a generous minute (a call
// that retries for ever); true when it ended by itself. status gets its
// status, injected the count of faults strace's log (log) shows injected.
inline bool WaitTracedRun(pid_t pid, const std::string& log, int& status, int& injected) {
  bool ended = false;
  for (int i = 0; i < 60000 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(1000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream in(log);
  std::string line;
  injected = 0;
  while (std::getline(in, line)) injected += line.find("(INJECTED)") != std::string::npos;
  return ended;
}

}  // namespace

#endif
