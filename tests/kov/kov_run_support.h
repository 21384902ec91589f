// What the kov unit suites share: a file's bytes in and out, a scoped file
// size limit, and one run of the tool over a file in a folder of the test's
// own, with everything it left behind.
#ifndef TESTS_KOV_KOV_RUN_SUPPORT_H
#define TESTS_KOV_KOV_RUN_SUPPORT_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kov/kov.h"

namespace KovTest {

// kov with args (its name first): the settings read, then run; the code the
// reading left where it read none.
inline int ParseAndRun(std::vector<std::string> args,
                       const std::function<int(Kov::Settings&)>& run = Kov::Run) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Kov::Settings s;
  int rc = 0;
  if (Kov::ParseSettings(static_cast<int>(args.size()), argv.data(), s, rc)) rc = run(s);
  return rc;
}

// In a child: runs kov with args (its name first) and ends with its code.
[[noreturn]] inline void RunKovAndExit(const std::vector<std::string>& args) {
  _exit(ParseAndRun(args) & 0xff);
}

inline std::string Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// 16-bit units as bytes, big- or little-endian.
inline std::string Units16(const std::vector<uint32_t>& units, bool be) {
  std::string s;
  for (uint32_t u : units) {
    s += char(be ? u >> 8 : u & 0xFF);
    s += char(be ? u & 0xFF : u >> 8);
  }
  return s;
}

// A file as kov reaches it: its folder held open, for the length of the
// object, and its name there.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    dir_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    at_ = Kov::FileAt{dir_, path.substr(slash + 1).c_str(), path.c_str()};
  }
  ~HeldFile() {
    if (dir_ >= 0) close(dir_);
  }
  const Kov::FileAt& At() const { return at_; }

 private:
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int dir_;
  Kov::FileAt at_;
};

// What a run leaves: its code, the file, both streams, and whether the
// file's modification time changed.
struct Outcome {
  int rc;
  std::string file, out, err;
  bool touched;
  bool operator==(const Outcome& o) const {
    return rc == o.rc && file == o.file && out == o.out && err == o.err && touched == o.touched;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  const std::string f = o.file.size() > 200 ? o.file.substr(0, 200) + "..." : o.file;
  return os << "rc " << o.rc << " file (" << o.file.size() << ") [" << f << "] out [" << o.out
            << "] err [" << o.err << "] touched " << o.touched;
}

// A file size limit of bytes for this process while in scope; the signal
// the limit would send is ignored, so a write past it just fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &was_);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was_;
    small.rlim_cur = bytes;
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &was_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  struct rlimit was_;
};

// A folder of the test's own under /tmp, and the file f.txt in it.
class FileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/kov_run.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/f.txt";
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // kov f.txt args... over a file holding bytes, dated in the past; run
  // gets the settings once they are read, may change them, and runs the tool.
  Outcome Run(const std::string& bytes, std::vector<std::string> args,
              const std::function<int(Kov::Settings&)>& run) {
    const time_t kPast = 1000000000;
    Put(path_, bytes);
    const struct timespec past[2] = {{kPast, 0}, {kPast, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, path_.c_str(), past, 0));
    args.insert(args.begin(), path_);
    args.insert(args.begin(), "kov");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = ParseAndRun(args, run);
    Outcome o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.rc = rc;
    o.file = Get(path_);
    struct stat st;
    EXPECT_EQ(0, stat(path_.c_str(), &st));
    o.touched = st.st_mtime != kPast;
    return o;
  }

  // A run with the text cut into pieces of chars characters; 0 keeps every
  // text whole (the wide road).
  Outcome RunInPieces(const std::string& bytes, const std::vector<std::string>& args,
                      size_t chars) {
    return Run(bytes, args, [chars](Kov::Settings& s) {
      s.pieceChars = chars;
      return Kov::Run(s);
    });
  }

  std::string dir_, path_;
};

}  // namespace KovTest

#endif
