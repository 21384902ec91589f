// A static object outside the start-up order logs, reads the clock and uses
// the environment store while it is built and while it is destroyed. It runs
// in a child: as a static of this test binary (VN_STARTUP_PROBE set), and,
// when the build made it, linked into the library's own link unit ahead of
// every library object (startup_probe), where it stands for a library static.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "envMgr/envMgr.h"
#include "log/log.h"
#include "time/time.h"

namespace {

using namespace Vorn;

// Records as "category: text" lines on standard output, one write each.
class LineLogger : public ILogger {
 public:
  void Write(const CTime&, uint32_t, const stringEx& category, const stringEx& text) override {
    stringEx line(category);
    line.append(": ").append(text).append("\n");
    ssize_t rc = ::write(1, line.data(), line.size());
    (void)rc;
  }
};

// "[<value of probe>] <what the clock and the constants say>"
stringEx Sample() {
  stringEx text("[$(probe)]");
  CEnvMgr::ExpandInPlace(text);
  const bool constants = CTime::MaxTime.GetTime() == INT64_MAX &&
                         CTimeSpan::ZeroSpan.GetTimeSpan() == 0 && g_i64Max == INT64_MAX;
  const bool clock = CTime::GetCurrentTime().GetTime() > 1500000000LL * 1000000;
  text.append(constants ? " constants" : " no-constants").append(clock ? " clock" : " no-clock");
  return text;
}

class Probe {
 public:
  Probe() {
    if (!getenv("VN_STARTUP_PROBE")) return;
    m_bActive = true;
    CRefPtr<CLog> log(new CLog(0, 4096));
    log->PushLogger(CRefPtr<ILogger>(new LineLogger));
    CLog::SetInstance(log);
    CEnvMgr::SetInstance(CRefPtr<CEnvMgr>(new CEnvMgr(stringEx("$("), stringEx(")"))));
    CEnvMgr::SetVar(stringEx("probe"), stringEx("set"));
    CLog::InfoF("probe", "built %s", Sample().c_str());
  }
  ~Probe() {
    if (!m_bActive) return;
    CLog::InfoF("probe", "destroyed %s", Sample().c_str());
  }

 private:
  bool m_bActive = false;
};

Probe s_probe;

}  // namespace

#ifdef VN_STARTUP_PROBE_MAIN
int main() { return 0; }
#else

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace {

// Runs argv with VN_STARTUP_PROBE set; standard output and the exit status.
std::string RunProbe(const char* const* argv, int& status) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("VN_STARTUP_PROBE", "1", 1);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, &status, 0);
  return out;
}

const char kExpected[] =
    "probe: built [set] constants clock\n"
    "probe: destroyed [set] constants clock\n";

TEST(StartUpOrder, StaticOfAProgramUsesLogTimeAndEnvironmentStore) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  const char* argv[] = {self, "--gtest_filter=NoSuchTest.None", nullptr};
  int status = -1;
  const std::string out = RunProbe(argv, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // gtest's own lines come between the two records
  EXPECT_EQ(out.find("probe: built [set] constants clock\n"), 0u) << out;
  EXPECT_NE(out.find("probe: destroyed [set] constants clock\n"), std::string::npos) << out;
}

TEST(StartUpOrder, StaticOfTheLibraryUsesLogTimeAndEnvironmentStore) {
  const std::string probe = std::string(VN_TEST_BINDIR) + "/startup_probe";
  if (access(probe.c_str(), X_OK) != 0) GTEST_SKIP() << "startup_probe was not built";
  const char* argv[] = {probe.c_str(), nullptr};
  int status = -1;
  EXPECT_EQ(RunProbe(argv, status), kExpected);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

#endif
