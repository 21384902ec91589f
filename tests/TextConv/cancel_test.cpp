// Threads killed while they use the converter services: the services
// declare that they throw nothing, so a cancellation must never unwind out
// of them; the thread ends once the service has returned.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "TextConv/TextConv.h"
#include "tc_child.h"

using namespace Vorn;

namespace {

std::atomic<long> g_rounds{0};

// Every service that may wait on a library lock, over and over; the test
// for cancellation at the end of each round is the body's own.
void UseServices() {
  CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx("CP1251"));
  c->WCtoMB(wstringEx(L"\u0416"));
  TTextConv::GetThreadUtf8Conv();
  TTextConv::GetThreadSysDefConv();
  TTextConv::IsSysDefUtf8();
  TTextConv::GetSysDefEnc();
  TTextConv::GetSysDefCP();
  TTextConv::GetSysLang();
  WCToUtf8(wstringEx(L"\u0416"));
  TTextConv::GetUtf8Conv();
  TTextConv::ReleaseThreadConv();
  ++g_rounds;
}

class ServiceLoop : public TThread {
 public:
  // The body has begun (killed before, it might not run at all).
  std::atomic<bool> started{false};

  int Run() override {
    started = true;
    for (;;) {
      UseServices();
      pthread_testcancel();
    }
  }
};

}  // namespace

TEST(ThreadCancel, KillsInsideTheServicesLeaveTheProcessAlive) { TC_RUN_CHILD("KilledInServices"); }

// A thread that is never killed keeps the locks contended, so kills land
// in waits as well as in running code.
TEST(TextConvChild, DISABLED_KilledInServices) {
  ServiceLoop contender;
  contender.Create();
  contender.Start();
  while (!contender.started) sched_yield();
  for (int i = 0; i < 40; ++i) {
    ServiceLoop t;
    t.Create();
    t.Start();
    while (!t.started) sched_yield();
    SleepMilliseconds(1 + uint32_t(i % 4));
    t.Kill(1);
    EXPECT_TRUE(t.Wait(20000));
  }
  contender.Kill(1);
  EXPECT_TRUE(contender.Wait(20000));
  // the services still serve
  EXPECT_EQ(
      "\xC6",
      std::string(TTextConv::Create(0, stringEx("CP1251"))->WCtoMB(wstringEx(L"\u0416")).c_str()));
}
