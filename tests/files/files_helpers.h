// Shared fixtures of the files tests.
#ifndef VORN_TESTS_FILES_HELPERS_H
#define VORN_TESTS_FILES_HELPERS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "files/files.h"
#include "gtest/gtest.h"
#include "test_support.h"

namespace vnft {

using vntest::S;
using vntest::Caught;
using vntest::CatchExp;

// A private temporary folder on a local file system, removed afterwards.
class TempDir : public vntest::TempDir {
 protected:
  TempDir() : vntest::TempDir("/tmp/vnfiles.XXXXXX") {}
  // Every entry below rel, relative to it, sorted; folders end with "/".
  std::vector<std::string> Tree(const std::string& rel) const { return TreeOf(Path(rel)); }
  // The same below an absolute path.
  static std::vector<std::string> TreeOf(const std::string& base) {
    std::vector<std::string> out;
    Walk(base, "", out);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static void Walk(const std::string& base, const std::string& pre, std::vector<std::string>& out) {
    DIR* d = opendir((base + "/" + pre).c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      lstat((base + "/" + pre + n).c_str(), &st);
      out.push_back(pre + n + (S_ISDIR(st.st_mode) ? "/" : ""));
      if (S_ISDIR(st.st_mode)) Walk(base, pre + n + "/", out);
    }
    closedir(d);
  }
};

// A temporary folder that also restores the working directory and one
// environment variable afterwards.
class TempDirKeepEnv : public TempDir {
 protected:
  explicit TempDirKeepEnv(const char* var) : var_(var) {}
  void SetUp() override {
    TempDir::SetUp();
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    const char* v = getenv(var_);
    hadVar_ = v != nullptr;
    if (v) oldVar_ = v;
  }
  void TearDown() override {
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot restore cwd";
    if (hadVar_)
      setenv(var_, oldVar_.c_str(), 1);
    else
      unsetenv(var_);
    TempDir::TearDown();
  }

 private:
  const char* var_;
  std::string oldCwd_, oldVar_;
  bool hadVar_ = false;
};

// Runs body in a forked child as uid and gid 65534, with the one extra group
// given (none when negative); the child's exit status, -1 when it did not
// exit (a signal), 99 when it could not become that user.
template <class F>
int AsUser65534(F body, long extraGroup = -1) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const gid_t extra = gid_t(extraGroup);
    if (geteuid() == 0 && (setgroups(extraGroup < 0 ? 0 : 1, &extra) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0))
      _exit(99);
    _exit(body());
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// The umask for the length of a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(umask(m)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

// A process that holds flock(1) on a file until it is stopped.
class FlockHolder {
 public:
  FlockHolder(const std::string& path, bool exclusive) : path_(path) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(p[1], 1);
      close(p[0]);
      execlp("flock", "flock", exclusive ? "-x" : "-s", path.c_str(), "sh", "-c",
             "echo locked; exec sleep 120", (char*)nullptr);
      _exit(127);
    }
    close(p[1]);
    char buf[16] = {0};
    ready_ = read(p[0], buf, sizeof buf - 1) > 0 && strncmp(buf, "locked", 6) == 0;
    close(p[0]);
  }
  ~FlockHolder() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      // The command's own child may outlive it for a moment: wait until the
      // lock is really gone.
      int fd = ::open(path_.c_str(), O_RDONLY);
      for (int i = 0; fd >= 0 && i < 500 && flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) usleep(10000);
      if (fd >= 0) ::close(fd);
    }
  }
  bool ready() const { return ready_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace vnft

#endif
