// Another user who, each time a test lets her, tries to open every file of
// a folder, as a watcher of that folder would the moment a file appears.
#ifndef VN_TESTS_OTHER_USER_H
#define VN_TESTS_OTHER_USER_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A forked child as uid/gid 65534 with the extra group given. Look() lets
// her try every name of the folder once, for reading and for writing; she
// keeps what she opens, and Opened() tells how many regular files she got
// so far. Ok() is false when she could not become that user.
class OtherUserWatcher {
 public:
  OtherUserWatcher(const std::string& dir, gid_t extra) {
    if (pipe(m_go) != 0 || pipe(m_back) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(m_go[1]);
      close(m_back[0]);
      Run(dir, extra);
      _exit(0);
    }
    close(m_go[0]);
    close(m_back[1]);
    m_ok = Look() >= 0;
  }
  ~OtherUserWatcher() {
    if (m_pid <= 0) return;
    close(m_go[1]);
    close(m_back[0]);
    int st;
    waitpid(m_pid, &st, 0);
  }
  bool Ok() const { return m_ok; }
  // Her count of files opened so far; -1 when she is not there.
  int Look() {
    char c = 'l';
    unsigned char n = 0;
    if (write(m_go[1], &c, 1) != 1 || read(m_back[0], &n, 1) != 1 || n == 255) return -1;
    m_opened = n;
    return n;
  }
  int Opened() const { return m_opened; }

 private:
  void Run(const std::string& dir, gid_t extra) {
    const bool as = setgroups(1, &extra) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
    std::vector<int> kept;
    char c;
    while (read(m_go[0], &c, 1) == 1) {
      DIR* d = as ? opendir(dir.c_str()) : nullptr;
      while (struct dirent* e = d ? readdir(d) : nullptr) {
        for (int how : {O_RDONLY, O_WRONLY}) {
          const int fd = openat(dirfd(d), e->d_name, how | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
          struct stat st;
          if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(fd);
          else if (fd >= 0) close(fd);
        }
      }
      if (d) closedir(d);
      const unsigned char n = as ? (unsigned char)(kept.size() < 254 ? kept.size() : 254) : 255;
      if (write(m_back[1], &n, 1) != 1) break;
    }
  }
  pid_t m_pid = -1;
  int m_go[2] = {-1, -1}, m_back[2] = {-1, -1};
  bool m_ok = false;
  int m_opened = 0;
};

}  // namespace

#endif
