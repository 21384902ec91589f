// CLog front end, loggers, current instance, configuration and log functions.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "files/files.h"
#include "log/log.h"

using namespace Vorn;
using logtest::AsLogger;
using logtest::CaptureLogger;
using logtest::NewCapture;

namespace {

// Pattern for the timestamp the loggers print: date, time with six fractional digits, then "UTC"
// and a signed four-digit hours-and-minutes offset, as TimeTextPadsFieldsAndPrintsTheZone shows.
const char kTimeRe[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC[+-]\d{4})";

// Wraps a new CLog in a CRefPtr so it can be made current or shared. The threshold is the lowest
// level written, and maxLen bounds formatted messages.
CRefPtr<CLog> NewLog(uint32_t threshold, uint32_t maxLen = 1024) {
  return CRefPtr<CLog>(new CLog(threshold, maxLen));
}

// Leaves no current instance behind.
class CurrentLog : public ::testing::Test {
 protected:
  // Clearing the current instance after each test stops a log set by one test from taking records
  // of the next. It also drops that reference, so the test's own handles hold the rest.
  void TearDown() override { CLog::SetInstance(CRefPtr<CLog>()); }
};

// The process id in the name keeps concurrent runs of this binary from sharing a file.
std::string TempPath(const char* name) {
  return std::string(VN_TEST_BINDIR) + "/log_test_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps the bytes exactly as the logger wrote them, so the regexes see every "\n".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// ---- loggers -----------------------------------------------------------------

TEST(Loggers, LevelTagsAreNineCharactersAndUnsigned) {
  // Levels 0 to 5 have names. Every other value, including ones with the high bit set, reads
  // "Unknown". Each tag holds its closing bracket and is padded to nine characters, so text after
  // it lines up.
  const struct {
    uint32_t level;
    const char* tag;
  } cases[] = {{0, "Debug]   "}, {1, "Info]    "}, {2, "Warning] "},  {3, "Error]   "},
               {4, "Note]    "}, {5, "Fatal]   "}, {6, "Unknown] "},  {7, "Unknown] "},
               {0x80000000u, "Unknown] "},          {0xFFFFFFFFu, "Unknown] "}};
  for (const auto& c : cases) {
    EXPECT_STREQ(c.tag, ILogger::LevelTag(c.level)) << c.level;
    EXPECT_EQ(9u, strlen(ILogger::LevelTag(c.level)));
  }
}

// Fields are zero-padded: microseconds 4211 print as 004211. The zone in minutes prints as hours
// and minutes: -300 as -0500 and 90 as +0130.
TEST(Loggers, TimeTextPadsFieldsAndPrintsTheZone) {
  CTime t;
  const struct {
    int16_t zone;
    const char* text;
  } cases[] = {{-300, "2024-03-01 00:05:02.004211 UTC-0500"},
               {0, "2024-03-01 00:05:02.004211 UTC+0000"},
               {90, "2024-03-01 00:05:02.004211 UTC+0130"}};
  for (const auto& c : cases) {
    // The process-wide zone must be set before SetDateTime, since kLocalZone is resolved against
    // it.
    CTime::SetLocalTimeZone(c.zone);
    t.SetDateTime(2024, 3, 1, 0, 5, 2, 4211, CTime::kLocalZone);
    EXPECT_EQ(c.text, std::string(ILogger::TimeText(t).c_str()));
  }
  // Restores the zone so later tests do not inherit the last case's offset.
  CTime::SetLocalTimeZone(CTime::kLocalZone);
}

// A stream record is "[time][Tag](category)" on its own line, then the text with its own newlines
// kept, then a blank line. Empty category and text still give "()" and the empty lines. Level 7
// prints as Unknown.
TEST(Loggers, StreamRecordLayout) {
  std::ostringstream os;
  CStreamLogger logger(os);
  logger.Write(CTime::GetCurrentTime(), 3, stringEx("util.test"), stringEx("two\nlines"));
  logger.Write(CTime::GetCurrentTime(), 7, stringEx(), stringEx());
  const std::regex re(std::string("\\[") + kTimeRe + R"(\]\[Error\]   \(util\.test\)\ntwo\nlines\n\n)" +
                      "\\[" + kTimeRe + R"(\]\[Unknown\] \(\)\n\n\n)");
  EXPECT_TRUE(std::regex_match(os.str(), re)) << os.str();
}

TEST(Loggers, FileRecordsAreOneLineEachAndTheCallersFileStaysOpen) {
  const std::string path = TempPath("file.log");
  unlink(path.c_str());
  CSysFile file;
  // Opens for appending and passes O_CREAT as the separate create flag, with mode 0600.
  file.OpenPath(stringEx(path.c_str()), O_WRONLY | O_APPEND, O_CREAT, kShareNone, 0600, 0);
  {
    // The inner scope destroys the log, and with it the logger, before the handle is checked.
    CRefPtr<CLog> log = NewLog(0);
    log->PushLogger(CRefPtr<ILogger>(new CSysFileLogger(file)));
    log->LogInfo(stringEx("util.test"), stringEx("first"));
    // Level 9 passes threshold 0 and is tagged Unknown.
    log->LogF(9, "util.test", "n=%d", 42);
    log->LogNote(stringEx(), stringEx());
  }
  // the log and its logger are gone; the caller's handle still writes
  EXPECT_TRUE(file.IsOpen());
  // Written after the logger is gone, so "tail" must come right after the last record.
  file.Write("tail\n", 5);
  file.Close();

  // A file record is one line: "[time][Tag] (category) text". The nine-character tag is followed
  // by a space, and an empty text still ends with the space before the newline.
  const std::regex re(std::string("\\[") + kTimeRe + R"(\]\[Info\]    \(util\.test\) first\n)" +
                      "\\[" + kTimeRe + R"(\]\[Unknown\] \(util\.test\) n=42\n)" + "\\[" +
                      kTimeRe + R"(\]\[Note\]    \(\) \n)" + "tail\n");
  const std::string got = ReadAll(path);
  EXPECT_TRUE(std::regex_match(got, re)) << got;
  unlink(path.c_str());
}

// A write that the system takes in part and then refuses must not leave the
// next record continuing that line.
TEST(Loggers, FileRecordAfterAPartialWriteStartsOnItsOwnLine) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  CSysFile file;
  // Opening the pipe's write end by its /proc path gives the CSysFile its own descriptor, so the
  // original can be closed.
  file.OpenPath(stringEx(("/proc/self/fd/" + std::to_string(fds[1])).c_str()), O_WRONLY, 0,
                kShareNone, 0600, 0);
  close(fds[1]);
  // Non-blocking on both ends turns a full pipe into EAGAIN instead of a hang, and lets the drain
  // loops stop when the pipe is empty.
  ASSERT_EQ(0, fcntl(file.GetFd(), F_SETFL, O_NONBLOCK));
  ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));

  char block[4096];
  memset(block, 'f', sizeof(block));
  // Fills the pipe until write refuses.
  while (write(file.GetFd(), block, sizeof(block)) > 0) {
  }
  char sink[65536];
  size_t freed = 0;
  // Frees exactly 8192 bytes of room, so the 20000-byte record can only be taken in part.
  while (freed < 8192) {
    const ssize_t n = read(fds[0], sink, 8192 - freed);
    ASSERT_GT(n, 0);
    freed += static_cast<size_t>(n);
  }

  CRefPtr<CLog> log = NewLog(0);
  log->PushLogger(CRefPtr<ILogger>(new CSysFileLogger(file)));
  // larger than the room left: written in part, then EAGAIN (dropped)
  log->LogInfo(stringEx("util.test"), stringEx(std::string(20000, 'x').c_str()));
  // Drains the partial record so only what follows is read back.
  while (read(fds[0], sink, sizeof(sink)) > 0) {
  }
  log->LogInfo(stringEx("util.test"), stringEx("next"));
  std::string rest;
  ssize_t n;
  while ((n = read(fds[0], sink, sizeof(sink))) > 0) rest.append(sink, static_cast<size_t>(n));
  // The whole remainder must be a newline ending the cut line, then the new record, and nothing
  // else.
  const std::regex re(std::string("\n\\[") + kTimeRe + R"(\]\[Info\]    \(util\.test\) next\n)");
  EXPECT_TRUE(std::regex_match(rest, re)) << rest;
  close(fds[0]);
}

// ---- front end ------------------------------------------------------------------

TEST(Front, LevelWords) {
  // Level 6 is "disabled". Any level above it reads "unknown".
  const char* words[] = {"debug only", "info",        "warning",  "error",
                         "important notes", "fatal error", "disabled"};
  for (uint32_t l = 0; l <= 6; ++l) EXPECT_STREQ(words[l], CLog::LevelToString(l).c_str());
  EXPECT_STREQ("unknown", CLog::LevelToString(7).c_str());
  EXPECT_STREQ("unknown", CLog::LevelToString(0xFFFFFFFFu).c_str());
}

// Records go to loggers in list order. The empty handle is skipped, and the throwing logger
// neither stops the one after it nor lets the exception out of LogWarning. Every logger gets the
// same timestamp.
TEST(Front, RecordsReachLoggersInOrderAndFailuresStayInside) {
  CLog log(0, 1024);
  auto a = NewCapture(), bad = NewCapture(), c = NewCapture();
  bad->throwOnWrite = true;
  log.SetLoggers({AsLogger(a), CRefPtr<ILogger>(), AsLogger(bad), AsLogger(c)});
  const int64_t before = CTime::GetCurrentTime().GetTime();
  EXPECT_NO_THROW(log.LogWarning(stringEx("util.x"), stringEx("w")));
  ASSERT_EQ(1u, a->records.size());
  ASSERT_EQ(1u, c->records.size());
  EXPECT_EQ(2u, c->records[0].level);
  EXPECT_EQ("util.x", c->records[0].category);
  EXPECT_EQ("w", c->records[0].text);
  EXPECT_EQ(a->records[0].time, c->records[0].time);   // one record, one time
  EXPECT_LE(before, a->records[0].time);
}

// Threshold and level compare as signed 32-bit values. With threshold 0, 0x80000000 and 0xFFFFFFFF
// are negative and dropped, while a threshold of 0xFFFFFFFF (-1) passes level -1. Each written
// case yields two records, one from Log and one from LogF.
TEST(Front, ThresholdIsComparedSigned) {
  const struct {
    uint32_t threshold, level;
    bool written;
  } cases[] = {{2, 1, false},          {2, 2, true},          {2, 5, true},
               {6, 5, false},          {6, 6, true},          {6, 9, true},
               {0, 0x80000000u, false}, {0, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    CLog log(c.threshold, 64);
    auto cap = NewCapture();
    log.PushLogger(AsLogger(cap));
    log.Log(c.level, stringEx("t"), stringEx("plain"));
    log.LogF(static_cast<int32_t>(c.level), "t", "%s", "formatted");
    EXPECT_EQ(c.written ? 2u : 0u, cap->records.size())
        << "threshold " << c.threshold << " level " << c.level;
  }
}

// The filter sees each record before any logger does. OnlyErrors keeps level 3 and above.
TEST(Front, FilterDropsRecordsBeforeAnyLogger) {
  struct OnlyErrors : ILogFilter {
    bool Accept(const CTime&, uint32_t level, const stringEx&, const stringEx&) VN_NOTHROW override {
      return level >= 3;
    }
  };
  CLog log(0, 64);
  auto cap = NewCapture();
  log.PushLogger(AsLogger(cap));
  CRefPtr<ILogFilter> filter(new OnlyErrors);
  log.SetFilter(filter);
  EXPECT_TRUE(log.HasFilter());
  // The use count of 2 shows the log keeps a single reference when given the same filter again.
  log.SetFilter(filter);   // the same filter: nothing changes
  EXPECT_EQ(2u, filter.use_count());
  log.LogInfo(stringEx("t"), stringEx("dropped"));
  log.LogError(stringEx("t"), stringEx("kept"));
  ASSERT_EQ(1u, cap->records.size());
  EXPECT_EQ("kept", cap->records[0].text);
  // An empty handle removes the filter and releases the log's reference, so every level passes
  // again.
  log.SetFilter(CRefPtr<ILogFilter>());
  EXPECT_FALSE(log.HasFilter());
  EXPECT_EQ(1u, filter.use_count());
  log.LogInfo(stringEx("t"), stringEx("passes"));
  EXPECT_EQ(2u, cap->records.size());
}

// ---- configuration ------------------------------------------------------------------

TEST(Config, LoggerStack) {
  CLog log(0, 64);
  auto a = NewCapture(), b = NewCapture(), c = NewCapture();
  log.PushLogger(AsLogger(a));
  log.PushLogger(AsLogger(b));
  // Loggers form a stack: PopLogger returns the last one pushed.
  EXPECT_TRUE(log.PopLogger() == AsLogger(b));
  EXPECT_EQ(1u, log.GetLoggerCount());
  EXPECT_TRUE(log.PopLogger() == AsLogger(a));
  EXPECT_FALSE(log.HasLoggers());

  // Popping an empty list throws logExp with code 1.
  try {
    log.PopLogger();
    FAIL() << "pop on an empty list";
  } catch (const logExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
    EXPECT_STREQ("CLog::PopLogger - nothing to pop", e.m_strMsg.c_str());
  }
  try {
    // An empty handle is refused with code 5 and is not added.
    log.PushLogger(CRefPtr<ILogger>());
    FAIL() << "push of an empty handle";
  } catch (const logExp& e) {
    EXPECT_EQ(5u, e.m_nCode);
    EXPECT_STREQ("CLog::PushLogger - invalid logger handle", e.m_strMsg.c_str());
  }
  EXPECT_EQ(0u, log.GetLoggerCount());

  // duplicates: each removal takes the front-most entry only
  log.PushLogger(AsLogger(a));
  log.PushLogger(AsLogger(a));
  EXPECT_EQ(2u, log.GetLoggerCount());
  EXPECT_TRUE(log.RemoveLogger(AsLogger(a)));
  EXPECT_TRUE(log.HasLogger(AsLogger(a)));
  EXPECT_TRUE(log.RemoveLogger(AsLogger(a)));
  EXPECT_FALSE(log.RemoveLogger(AsLogger(a)));

  log.SetLoggers({AsLogger(a), AsLogger(b), AsLogger(c)});
  // A logger that was never added is not found, and the list is unchanged.
  EXPECT_FALSE(log.RemoveLogger(AsLogger(NewCapture())));
  EXPECT_TRUE(log.RemoveLogger(AsLogger(b)));
  // The vector starts non-empty, showing that GetLoggers replaces its contents instead of
  // appending.
  std::vector<CRefPtr<ILogger> > got{AsLogger(b)};
  log.GetLoggers(got);
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE(got[0] == AsLogger(a));
  EXPECT_TRUE(got[1] == AsLogger(c));
  EXPECT_EQ(1u, b.use_count());   // released by the list and by the vector
}

// Empty handles count in GetLoggerCount and are matched by HasLogger and RemoveLogger, but Flush
// passes over them.
TEST(Config, EmptyHandlesInTheListAreCountedMatchedAndSkipped) {
  CLog log(0, 64);
  auto a = NewCapture();
  log.SetLoggers({CRefPtr<ILogger>(), AsLogger(a)});
  EXPECT_EQ(2u, log.GetLoggerCount());
  EXPECT_TRUE(log.HasLogger(CRefPtr<ILogger>()));
  log.Flush();
  EXPECT_EQ(1, a->flushes);
  EXPECT_TRUE(log.RemoveLogger(CRefPtr<ILogger>()));
  EXPECT_EQ(1u, log.GetLoggerCount());
}

// Flush calls every logger once, even after one throws, and no exception escapes.
TEST(Config, FlushReachesEveryLoggerPastAFailingOne) {
  CLog log(0, 64);
  auto a = NewCapture(), b = NewCapture(), c = NewCapture();
  b->throwOnFlush = true;
  log.SetLoggers({AsLogger(a), AsLogger(b), AsLogger(c)});
  EXPECT_NO_THROW(log.Flush());
  EXPECT_EQ(1, a->flushes);
  EXPECT_EQ(1, b->flushes);
  EXPECT_EQ(1, c->flushes);
  EXPECT_FALSE(log.IsAsync());
}

// Destroying the log flushes each logger once and drops its reference: the count goes from 2 to 1.
TEST(Config, DestroyingTheLogFlushesAndReleasesItsLoggers) {
  auto a = NewCapture();
  {
    CLog log(0, 64);
    log.PushLogger(AsLogger(a));
    EXPECT_EQ(2u, a.use_count());
  }
  EXPECT_EQ(1, a->flushes);
  EXPECT_EQ(1u, a.use_count());
}

// ---- formatted and plain functions -------------------------------------------------

TEST(Functions, MessagesAreCutToTheMaximumLength) {
  // Formatted text is cut to maxLen - 1 characters: 100 keeps 99 of 150 or 100 characters, and 1
  // or 0 keeps nothing. 0x80000000 leaves 5000 whole. Plain Log calls are never cut.
  const struct {
    uint32_t maxLen;
    size_t length, expected;
  } cases[] = {{100, 150, 99}, {100, 99, 99}, {100, 100, 99}, {1, 10, 0}, {0, 10, 0},
               {0x80000000u, 5000, 5000}};
  for (const auto& c : cases) {
    CLog log(0, c.maxLen);
    auto cap = NewCapture();
    log.PushLogger(AsLogger(cap));
    const std::string msg(c.length, 'm');
    log.LogInfoF("t", "%s", msg.c_str());
    log.LogInfo(stringEx("t"), stringEx(msg.c_str()));   // plain: whole
    ASSERT_EQ(2u, cap->records.size());
    EXPECT_EQ(msg.substr(0, c.expected), cap->records[0].text) << c.maxLen << "/" << c.length;
    EXPECT_EQ(msg, cap->records[1].text);
  }
}

TEST(Functions, EmptyFormatWritesAnEmptyRecord) {
  CLog log(0, 64);
  auto cap = NewCapture();
  log.PushLogger(AsLogger(cap));
  const char* empty = "";
  // An empty format still writes one Note record with empty text.
  log.LogNoteF("t", empty, 0);
  ASSERT_EQ(1u, cap->records.size());
  EXPECT_EQ("", cap->records[0].text);
  EXPECT_EQ(4u, cap->records[0].level);
}

// A record at level 5 flushes the log after it is written, whichever call sends it, giving four
// flushes. Levels 4 and 6 are written without a flush. With no loggers, nothing is written or
// flushed.
TEST(Functions, FatalLevelFlushesTheReceivingInstance) {
  CLog log(0, 64);
  auto cap = NewCapture();
  // with no logger nothing is written and nothing flushed
  log.LogFatalF("t", "x");
  log.LogFatal(stringEx("t"), stringEx("x"));
  log.PushLogger(AsLogger(cap));
  log.LogF(4, "t", "note");
  log.Log(6, stringEx("t"), stringEx("six"));
  EXPECT_EQ(0, cap->flushes);
  log.LogF(5, "t", "a");
  log.LogFatalF("t", "b");
  log.Log(5, stringEx("t"), stringEx("c"));
  log.LogFatal(stringEx("t"), stringEx("d"));
  EXPECT_EQ(4, cap->flushes);
  EXPECT_EQ(6u, cap->records.size());
}

// With no current instance, the static functions do nothing. Disable and Enable leave this unset
// log's threshold at 0.
TEST_F(CurrentLog, StaticFunctionsAreInertUntilAnInstanceIsCurrent) {
  CRefPtr<CLog> log = NewLog(0);
  auto cap = NewCapture();
  log->PushLogger(AsLogger(cap));
  CLog::DebugF("t", "%s", "nobody");
  CLog::FatalF("t", "%s", "nobody");
  CLog::Fatal(stringEx("t"), stringEx("nobody"));
  CLog::FlushDefault();
  CLog::Disable();
  CLog::Enable();
  EXPECT_TRUE(CLog::GetInstance().IsNull());
  EXPECT_EQ(0u, cap->records.size());
  EXPECT_EQ(0, cap->flushes);
  EXPECT_EQ(0u, log->GetThreshold());

  // Once current, each static function writes one record at its level to this instance. Every
  // level-5 call, whether formatted or plain, adds one flush.
  CLog::SetInstance(log);
  const struct {
    void (*fn)();
    uint32_t level;
  } calls[] = {
      {[] { CLog::DebugF("util.a", "%d", 0); }, 0},
      {[] { CLog::InfoF("util.a", "%d", 1); }, 1},
      {[] { CLog::WarningF("util.a", "%d", 2); }, 2},
      {[] { CLog::ErrorF("util.a", "%d", 3); }, 3},
      {[] { CLog::NoteF("util.a", "%d", 4); }, 4},
      {[] { CLog::FatalF("util.a", "%d", 5); }, 5},
      {[] { CLog::WriteF(7, "util.a", "%d", 7); }, 7},
      {[] { CLog::Debug(stringEx("util.a"), stringEx("0")); }, 0},
      {[] { CLog::Info(stringEx("util.a"), stringEx("1")); }, 1},
      {[] { CLog::Warning(stringEx("util.a"), stringEx("2")); }, 2},
      {[] { CLog::Error(stringEx("util.a"), stringEx("3")); }, 3},
      {[] { CLog::Note(stringEx("util.a"), stringEx("4")); }, 4},
      {[] { CLog::Fatal(stringEx("util.a"), stringEx("5")); }, 5},
      {[] { CLog::Write(5, stringEx("util.a"), stringEx("5")); }, 5},
  };
  int flushes = 0;
  for (const auto& c : calls) {
    const size_t before = cap->records.size();
    c.fn();
    ASSERT_EQ(before + 1, cap->records.size());
    EXPECT_EQ(c.level, cap->records.back().level);
    EXPECT_EQ(std::to_string(c.level), cap->records.back().text);
    if (c.level == 5) ++flushes;
    EXPECT_EQ(flushes, cap->flushes);
  }
}

TEST_F(CurrentLog, StaticFunctionsKeepLoggerFailuresInside) {
  // The largest maxLen keeps formatted text from being cut. Both Fatal calls still flush even
  // though the logger throws on write and on flush.
  CRefPtr<CLog> log = NewLog(0, 0xFFFFFFFFu);
  auto cap = NewCapture();
  cap->throwOnWrite = true;
  cap->throwOnFlush = true;
  log->PushLogger(AsLogger(cap));
  CLog::SetInstance(log);
  EXPECT_NO_THROW(CLog::FatalF("t", "%s", "x"));
  EXPECT_NO_THROW(CLog::Fatal(stringEx("t"), stringEx("x")));
  EXPECT_EQ(2, cap->flushes);
  // the static lock was released on the way out: another thread gets in
  std::thread([] { CLog::InfoF("t", "again"); }).join();
}

// The current slot holds one reference, and setting the same instance again does not add a second.
// GetInstance returns a further shared handle, making 3.
TEST_F(CurrentLog, SetInstanceAndGetInstanceShareTheInstance) {
  CRefPtr<CLog> first = NewLog(0);
  CLog::SetInstance(first);
  EXPECT_EQ(2u, first.use_count());
  CLog::SetInstance(CRefPtr<CLog>(first));   // the same instance: nothing changes
  EXPECT_EQ(2u, first.use_count());
  CRefPtr<CLog> held = CLog::GetInstance();
  EXPECT_TRUE(held == first);
  EXPECT_EQ(3u, first.use_count());

  // Replacing the instance releases the slot's reference, so the count drops from 3 to 2.
  CLog::SetInstance(NewLog(1));
  EXPECT_EQ(2u, first.use_count());   // the replaced one lives on in our handles
  EXPECT_EQ(1u, CLog::GetInstance()->GetThreshold());

  // a current instance that only the current handle holds dies with it
  auto cap = NewCapture();
  CLog::GetInstance()->PushLogger(AsLogger(cap));
  // The slot held the last reference, so clearing it destroys the log, which flushes the capture
  // once and releases it.
  CLog::SetInstance(CRefPtr<CLog>());
  EXPECT_EQ(1, cap->flushes);
  EXPECT_EQ(1u, cap.use_count());
  CLog::InfoF("t", "nobody");
  EXPECT_EQ(0u, cap->records.size());
}

// Disable saves the current threshold and sets 6. Level 5 is below 6, so it is dropped by both the
// static and the member calls. Enable restores the saved value, and a second Enable restores the
// same value again.
TEST_F(CurrentLog, DisableAndEnableSaveOneThresholdForTheProcess) {
  CRefPtr<CLog> a = NewLog(2);
  auto cap = NewCapture();
  a->PushLogger(AsLogger(cap));
  CLog::SetInstance(a);
  CLog::Disable();
  EXPECT_EQ(6u, a->GetThreshold());
  CLog::FatalF("t", "disabled");
  a->LogFatal(stringEx("t"), stringEx("disabled"));
  EXPECT_EQ(0u, cap->records.size());
  CLog::Enable();
  EXPECT_EQ(2u, a->GetThreshold());
  CLog::Enable();
  EXPECT_EQ(2u, a->GetThreshold());

  // twice disabled: the second save is 6, so enabling leaves it disabled
  CLog::Disable();
  // The second Disable saves the already-disabled 6.
  CLog::Disable();
  CLog::Enable();
  EXPECT_EQ(6u, a->GetThreshold());

}

// The saved threshold belongs to the process, not to an instance. Disabling a and then enabling b
// gives b the 2 saved from a, while a stays at 6.
TEST_F(CurrentLog, SavedThresholdMovesToTheNextInstance) {
  CRefPtr<CLog> a = NewLog(2), b = NewLog(4);
  CLog::SetInstance(a);
  CLog::Disable();
  CLog::SetInstance(b);
  CLog::Enable();
  EXPECT_EQ(2u, b->GetThreshold());
  EXPECT_EQ(6u, a->GetThreshold());

  // an instance built disabled stays disabled
  CRefPtr<CLog> off = NewLog(6);
  // A log built at 6 saves 6 on Disable, so Enable leaves it at 6.
  CLog::SetInstance(off);
  CLog::Disable();
  CLog::Enable();
  EXPECT_EQ(6u, off->GetThreshold());
}

// The saved threshold starts at 0: a process that never disabled its log
// opens every level by enabling it (checked in a fresh process).
TEST_F(CurrentLog, EnableWithoutDisableOpensEveryLevel) {
  // The threadsafe style runs the death test in a fresh process, so the saved threshold there has
  // not been touched by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the threshold. A value of 0 shows Enable restored a saved threshold that
  // was never set by Disable.
  EXPECT_EXIT(
      {
        CRefPtr<CLog> log = NewLog(3);
        CLog::SetInstance(log);
        CLog::Enable();
        _exit(static_cast<int>(log->GetThreshold()));
      },
      ::testing::ExitedWithCode(0), "");
}

// Writers on several threads while the current instance is swapped: every
// record reaches exactly one instance whole.
TEST_F(CurrentLog, ConcurrentWritersAndInstanceSwaps) {
  // Four writers send 300 records each while another thread keeps swapping the current instance.
  // The two captures must add up to 1200, with none lost or doubled.
  auto cap1 = NewCapture(), cap2 = NewCapture();
  CRefPtr<CLog> l1 = NewLog(0), l2 = NewLog(0);
  l1->PushLogger(AsLogger(cap1));
  l2->PushLogger(AsLogger(cap2));
  CLog::SetInstance(l1);
  const int kThreads = 4, kPerThread = 300;
  std::atomic<bool> stop(false);
  std::thread swapper([&] {
    bool one = true;
    while (!stop.load()) {
      CLog::SetInstance(one ? l2 : l1);
      one = !one;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Odd iterations go through the formatted path and even ones through the plain path, so
        // both paths race with the swaps.
        if (i % 2)
          CLog::InfoF("util.mt", "%d:%d", t, i);
        else
          CLog::Info(stringEx("util.mt"), stringEx("plain"));
      }
    });
  for (auto& w : writers) w.join();
  // The swapper stops only after every writer is done, so swaps cover the whole run.
  stop = true;
  swapper.join();
  // Clearing the instance before counting leaves l1 and l2 held only by this test.
  CLog::SetInstance(CRefPtr<CLog>());
  EXPECT_EQ(size_t(kThreads * kPerThread), cap1->records.size() + cap2->records.size());
}
