// Shared fixtures of the files tests.
#ifndef VORN_TESTS_FILES_HELPERS_H
#define VORN_TESTS_FILES_HELPERS_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "files/files.h"
#include "gtest/gtest.h"

namespace vnft {

inline std::string S(const Vorn::stringEx& s) { return std::string(s.c_str(), s.size()); }

// Runs body and returns the sysfileExp / dirExp it threw (code -1 if none).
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

// A private temporary folder on a local file system, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vnfiles.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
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
