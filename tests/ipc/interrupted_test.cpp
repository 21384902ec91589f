// Faults strace injects into the named objects' calls: those that do not
// wait give up on EINTR after the library's bound, instead of trying for
// ever; a failure to give a descriptor its flags back is reported as such.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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

namespace {

const char kFlagsChild[] = "VN_TEST_FLAGS_CALL";

// In the traced child: the call under test; its message goes to the file.
int RunFlagsCall(const std::string& n, const std::string& out) {
  std::string msg = "<none>";
  try {
    stringEx name(n.c_str());
    int fd = -1;
    CreateSharedMemoryObject(fd, name, O_RDWR, 16);
  } catch (vnExp& e) {
    msg = e.m_strMsg.c_str();
  }
  std::ofstream(out) << msg;
  return 0;
}

}  // namespace

// The descriptor is opened without waiting, then given the caller's flags
// back once it is found regular; when fcntl fails there, the message says
// so, for an object made and for one opened, and a made object is removed.
TEST(InjectedFault, AFailureToRestoreTheFlagsIsReportedAsSuch) {
  if (const char* n = getenv(kFlagsChild)) _exit(RunFlagsCall(n, getenv(kName)));
  if (!StraceInjects()) GTEST_SKIP() << "needs strace that can inject faults here";
  const std::string n = "vn_flags_" + std::to_string(getpid());
  char dir[] = "/tmp/vn_flags_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string log = std::string(dir) + "/trace", out = std::string(dir) + "/msg";
  const struct {
    const char* what;
    bool exists;
    int when;  // the fcntl that fails: 1 reads the flags, 2 sets them
  } cases[] = {{"made, reading", false, 1},
               {"made, setting", false, 2},
               {"opened, reading", true, 1},
               {"opened, setting", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shm_unlink(("/" + n).c_str());
    if (c.exists) {
      stringEx name(n.c_str());
      int fd = -1;
      ASSERT_TRUE(CreateSharedMemoryObject(fd, name, O_RDWR, 16));
      close(fd);
    }
    const pid_t pid = SpawnSelfUnderStrace(
        {"-P", "/dev/shm/" + n, "-e", "trace=fcntl", "-e",
         "inject=fcntl:error=EIO:when=" + std::to_string(c.when), "-o", log},
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
            std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        {std::string(kFlagsChild) + "=" + n, std::string(kName) + "=" + out});
    ASSERT_GT(pid, 0);
    int status = 0, injected = 0;
    EXPECT_TRUE(WaitTracedRun(pid, log, status, injected));
    EXPECT_EQ(1, injected);
    std::ifstream in(out);
    const std::string msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(0u,
              msg.find("CreateSharedMemoryObject - failed set the flags of shared memory object"))
        << msg;
    EXPECT_NE(std::string::npos, msg.find("error code  = " + std::to_string(EIO))) << msg;
    struct stat st;
    EXPECT_EQ(c.exists, stat(("/dev/shm/" + n).c_str(), &st) == 0) << "a made object was left";
    unlink(out.c_str());
  }
  shm_unlink(("/" + n).c_str());
  unlink(log.c_str());
  rmdir(dir);
}
