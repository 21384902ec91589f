// Loggers and filters that record what reaches them.
#ifndef VORN_TESTS_LOG_CAPTURE_H
#define VORN_TESTS_LOG_CAPTURE_H

#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"

namespace logtest {

struct Record {
  int64_t time;
  uint32_t level;
  std::string category;
  std::string text;
};

// CLog serialises the calls of one logger; tests read after the writes.
class CaptureLogger : public Vorn::ILogger {
 public:
  void Write(const Vorn::CTime& time, uint32_t level, const Vorn::stringEx& category,
             const Vorn::stringEx& text) override {
    if (throwOnWrite) throw std::runtime_error("write refused");
    records.push_back(Record{time.GetTime(), level, category.c_str(), text.c_str()});
  }
  void Flush() override {
    ++flushes;
    if (throwOnFlush) throw std::runtime_error("flush refused");
  }

  std::vector<Record> records;
  int flushes = 0;
  bool throwOnWrite = false;
  bool throwOnFlush = false;
};

inline Vorn::CRefPtr<CaptureLogger> NewCapture() {
  return Vorn::CRefPtr<CaptureLogger>(new CaptureLogger);
}

inline Vorn::CRefPtr<Vorn::ILogger> AsLogger(const Vorn::CRefPtr<CaptureLogger>& p) {
  return Vorn::CRefPtr<Vorn::ILogger>(p);
}

}  // namespace logtest

#endif
