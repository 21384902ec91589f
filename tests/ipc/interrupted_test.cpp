// Calls of the named objects that do not wait give up on EINTR after the
// library's bound, instead of trying for ever: strace interrupts each of
// them on every try.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "strace_helpers.h"
#include "ipc/ipc.h"

using namespace Vorn;

namespace {

const char kChild[] = "VN_TEST_EINTR_CALL";
const char kName[] = "VN_TEST_EINTR_NAME";

// In the traced child: the call under test, 0 when it failed with EINTR.
int RunCall(const std::string& call, const std::string& n) {
  std::string msg;
  try {
    if (call == "sem_open") {
      CProcSem s(0, 1, n.c_str());
    } else {
      CShMem m(n.c_str(), 64, 3, nullptr);
    }
    return 10;   // not interrupted at all
  } catch (vnExp& e) {
    msg = e.m_strMsg.c_str();
  }
  const size_t at = msg.find("error code");
  const size_t eq = msg.find('=', at);
  return at != std::string::npos && eq != std::string::npos && atoi(&msg[eq + 1]) == EINTR ? 0 : 11;
}

}  // namespace

TEST(Interrupted, NonWaitingCallsGiveUpAfterTheBound) {
  if (const char* call = getenv(kChild)) _exit(RunCall(call, getenv(kName)));
  if (!StraceInjects()) GTEST_SKIP() << "needs strace that can inject faults here";
  const std::string n = "vn_eintr_" + std::to_string(getpid());
  struct Case {
    const char* call;
    const char* syscall;
    std::string path;
  } cases[] = {
      {"shm_open", "openat", "/dev/shm/" + n},
      {"ftruncate", "ftruncate", "/dev/shm/" + n},
      {"sem_open", "openat", "/dev/shm/sem." + n},
  };
  char dir[] = "/tmp/vn_eintr_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string log = std::string(dir) + "/trace";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const pid_t pid = SpawnSelfUnderStrace(
        {"-P", c.path, "-e", std::string("trace=") + c.syscall, "-e",
         std::string("inject=") + c.syscall + ":error=EINTR", "-o", log},
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
            std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        {std::string(kChild) + "=" + c.call, std::string(kName) + "=" + n});
    ASSERT_GT(pid, 0);
    // Generous: a child that retries for ever is ended here and fails.
    int status = 0, injected = 0;
    EXPECT_TRUE(WaitTracedRun(pid, log, status, injected)) << "still retrying after the limit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Each call is tried once and then kInterruptedRetries times again, at
    // most twice over (an open, then a create).
    EXPECT_GT(injected, 0);
    EXPECT_LE(injected, 2 * (kInterruptedRetries + 1));
    shm_unlink(("/" + n).c_str());
    sem_unlink(("/" + n).c_str());
  }
  unlink(log.c_str());
  rmdir(dir);
}
