// Calls of the process module that do not wait give up on EINTR after the
// library's bound, instead of trying for ever: strace interrupts each of
// them on every try.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "strace_helpers.h"
#include "process/process.h"

using namespace Vorn;

namespace {

const char kChild[] = "VN_TEST_EINTR_CALL";

// In the traced child: the call under test, 0 when it gave up (failed with
// EINTR, or a look at a child found it still running).
int RunCall(const std::string& call) {
  std::string msg;
  try {
    if (call == "dup2") {
      PosixDupAndClose(0, 50);
      return 10;   // not interrupted at all
    }
    CPipe out, in;
    CProcess p;
    p.Create(&out, &in, stringEx("cat"), stringEx(), std::vector<stringEx>(), -1, false, false);
    const bool ended = p.TryWait();
    in.Close();  // cat ends
    return ended ? 12 : 0;
  } catch (vnExp& e) {
    msg = e.m_strMsg.c_str();
  }
  const size_t at = msg.find("error code");
  const size_t eq = msg.find('=', at);
  return at != std::string::npos && eq != std::string::npos && atoi(&msg[eq + 1]) == EINTR ? 0 : 11;
}

}  // namespace

TEST(ProcessInterrupted, NonWaitingCallsGiveUpAfterTheBound) {
  if (const char* call = getenv(kChild)) _exit(RunCall(call));
  if (!StraceInjects()) GTEST_SKIP() << "needs strace that can inject faults here";
  struct Case {
    const char* call;
    const char* syscall;
    int sites;  // calls of it that the case makes, each bounded
  } cases[] = {
      {"dup2", "dup2", 1},
      // the creation's looks at ended children and the look of TryWait;
      // how often the reaper looks too depends on when the child ends, so
      // the bound leaves room for it: an endless retry still passes it
      // many times over
      {"waitid", "waitid", 8},
  };
  char dir[] = "/tmp/vn_eintr_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string log = std::string(dir) + "/trace";
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const pid_t pid = SpawnSelfUnderStrace(
        {"-e", std::string("trace=") + c.syscall, "-e",
         std::string("inject=") + c.syscall + ":error=EINTR", "-o", log},
        t->test_suite_name() + std::string(".") + t->name(),
        {std::string(kChild) + "=" + c.call});
    ASSERT_GT(pid, 0);
    // Generous: a child that retries for ever is ended here and fails.
    int status = 0, injected = 0;
    EXPECT_TRUE(WaitTracedRun(pid, log, status, injected)) << "still retrying after the limit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_GT(injected, 0);
    EXPECT_LE(injected, c.sites * (kInterruptedRetries + 1));
  }
  unlink(log.c_str());
  rmdir(dir);
}
