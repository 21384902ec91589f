// Asynchronous logging: the logging thread, its queue, drain and switch-off.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "log/log.h"

using namespace Vorn;
using logtest::AsLogger;
using logtest::CaptureLogger;
using logtest::NewCapture;

namespace {

// Records what reaches it, under its own mutex (tests read while the
// logging thread writes); can hold each write until released.
class GateLogger : public ILogger {
 public:
  void Write(const CTime&, uint32_t, const stringEx&, const stringEx& text) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nEntered;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_bOpen; });
    m_texts.push_back(text.c_str());
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = false;
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_nEntered >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = true;
  int m_nEntered = 0;
  std::vector<std::string> m_texts;
};

// Sends the log's writes to gate alone through a queue of capacity; the
// gate is closed once the logging thread runs.
bool StartGated(CLog& log, const CRefPtr<GateLogger>& gate, uint32_t capacity) {
  log.PushLogger(CRefPtr<ILogger>(gate));
  if (!log.SetAsync(true, capacity)) return false;
  gate->Close();
  return true;
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
  return v;
}

}  // namespace

TEST(Async, SwitchingIsIdempotent) {
  CLog log(0, 64);
  EXPECT_TRUE(log.SetAsync(false, 8));
  EXPECT_FALSE(log.IsAsync());
  EXPECT_TRUE(log.SetAsync(true, 8));
  EXPECT_TRUE(log.IsAsync());
  EXPECT_TRUE(log.SetAsync(true, 8));
  EXPECT_TRUE(log.IsAsync());
  log.Flush();   // nothing queued yet: returns at once
  EXPECT_TRUE(log.SetAsync(false, 0));
  EXPECT_FALSE(log.IsAsync());
  EXPECT_TRUE(log.SetAsync(true, 0));   // a capacity of 0 counts as 1
  log.LogInfo(stringEx("t"), stringEx("x"));
  log.LogInfo(stringEx("t"), stringEx("y"));
  EXPECT_TRUE(log.SetAsync(false, 0));
}

TEST(Async, AQueueTheSystemCannotCountLeavesTheLogSynchronous) {
  CLog log(0, 64);
  auto cap = NewCapture();
  log.PushLogger(AsLogger(cap));
  EXPECT_FALSE(log.SetAsync(true, 0xFFFFFFFFu));   // beyond the semaphores' range
  EXPECT_FALSE(log.IsAsync());
  log.LogInfo(stringEx("t"), stringEx("direct"));
  EXPECT_EQ(1u, cap->records.size());
}

TEST(Async, SwitchingOffWritesEverythingQueuedInOrder) {
  auto gate = CRefPtr<GateLogger>(new GateLogger);
  CLog log(0, 64);
  ASSERT_TRUE(StartGated(log, gate, 4));
  const int n = 20;
  std::thread writer([&] {
    for (int i = 0; i < n; ++i) log.LogInfoF("t", "%d", i);
  });
  gate->WaitEntered(1);
  gate->Open();
  writer.join();
  ASSERT_TRUE(log.SetAsync(false, 0));
  EXPECT_EQ(Numbered(n), gate->Texts());
}

TEST(Async, AFullQueueHoldsTheWriterUntilThereIsRoom) {
  auto gate = CRefPtr<GateLogger>(new GateLogger);
  CLog log(0, 64);
  ASSERT_TRUE(StartGated(log, gate, 1));
  std::atomic<int> written(0);
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      log.LogInfoF("t", "%d", i);
      ++written;
    }
  });
  // the thread holds record 0 in the logger, record 1 fills the one place,
  // record 2 must wait
  gate->WaitEntered(1);
  while (written.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(2, written.load());
  gate->Open();
  writer.join();
  log.Flush();
  EXPECT_EQ(Numbered(3), gate->Texts());
}

TEST(Async, FlushReturnsOnceTheQueueIsWritten) {
  struct Slow : CaptureLogger {
    void Write(const CTime& t, uint32_t l, const stringEx& c, const stringEx& x) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      CaptureLogger::Write(t, l, c, x);
    }
  };
  CRefPtr<Slow> slow(new Slow);
  CLog log(0, 64);
  log.PushLogger(CRefPtr<ILogger>(slow));
  ASSERT_TRUE(log.SetAsync(true, 100));
  for (int i = 0; i < 10; ++i) log.LogNoteF("t", "%d", i);
  log.Flush();
  EXPECT_EQ(10u, slow->records.size());   // read after the drain: no race
  EXPECT_EQ(1, slow->flushes);
  log.LogFatalF("t", "last");   // a fatal record flushes: it is written on return
  EXPECT_EQ(11u, slow->records.size());
  EXPECT_EQ("last", slow->records.back().text);
}

TEST(Async, FilterAndFailingLoggersOnTheLoggingThread) {
  struct DropOdd : ILogFilter {
    bool Accept(const CTime&, uint32_t, const stringEx&, const stringEx& text) VN_NOTHROW override {
      return (text.c_str()[0] - '0') % 2 == 0;
    }
  };
  CLog log(0, 64);
  auto bad = NewCapture(), good = NewCapture();
  bad->throwOnWrite = true;
  log.SetLoggers({AsLogger(bad), AsLogger(good)});
  log.SetFilter(CRefPtr<ILogFilter>(new DropOdd));
  ASSERT_TRUE(log.SetAsync(true, 8));
  for (int i = 0; i < 10; ++i) log.LogInfoF("t", "%d", i);
  log.LogInfoF("t", "%d", 9);   // the last record is refused: the drain still ends
  log.Flush();
  ASSERT_EQ(5u, good->records.size());
  EXPECT_EQ("8", good->records.back().text);
  EXPECT_TRUE(log.IsAsync());   // a throwing logger does not end the thread
}

TEST(Async, DestroyingTheLogWritesWhatWasQueued) {
  auto gate = CRefPtr<GateLogger>(new GateLogger);
  {
    CLog log(0, 64);
    ASSERT_TRUE(StartGated(log, gate, 50));
    for (int i = 0; i < 30; ++i) log.LogInfoF("t", "%d", i);
    gate->Open();
  }
  EXPECT_EQ(Numbered(30), gate->Texts());
}

// Configuration changes while the logging thread writes (run under
// ThreadSanitizer in the project's checks).
TEST(Async, LoggerListChangesWhileTheThreadWrites) {
  CRefPtr<CLog> log(new CLog(0, 64));
  auto first = NewCapture();
  log->PushLogger(AsLogger(first));
  ASSERT_TRUE(log->SetAsync(true, 16));
  CLog::SetInstance(log);
  std::atomic<bool> stop(false);
  std::thread changer([&] {
    while (!stop.load()) {
      auto extra = NewCapture();
      log->PushLogger(AsLogger(extra));
      log->SetFilter(CRefPtr<ILogFilter>());
      log->RemoveLogger(AsLogger(extra));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < 200; ++i) CLog::InfoF("util.mt", "%d", i);
    });
  for (auto& w : writers) w.join();
  stop = true;
  changer.join();
  CLog::SetInstance(CRefPtr<CLog>());
  // the last handle: the destructor switched off and joined the thread
  log.reset();
  EXPECT_EQ(600u, first->records.size());
}
