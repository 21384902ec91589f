// Shared fixtures of the serial tests.
#ifndef VORN_TESTS_SERIAL_HELPERS_H
#define VORN_TESTS_SERIAL_HELPERS_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "serial/serial.h"
#include "test_support.h"

namespace vnst {

using namespace Vorn;

using vntest::S;
using vntest::Caught;

// "01 05 00" <-> bytes
inline std::string Hex(const unsigned char* p, size_t n) {
  std::string r;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    r += b;
  }
  return r;
}
inline std::string Hex(const byteEx& b) { return Hex(b.data(), b.size()); }
inline std::string Hex(const std::string& s) {
  return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
inline byteEx Bytes(const char* hex) {
  byteEx r;
  unsigned v;
  int n;
  while (sscanf(hex, " %2x%n", &v, &n) == 1) {
    r.push_back(static_cast<unsigned char>(v));
    hex += n;
  }
  return r;
}

template <class E = isxfExp, class F>
Caught CatchExp(F body) {
  return vntest::CatchExp<E>(body);
}

// A sink that records every Write; it takes at most `maxTake` bytes a call
// (0: all) and throws on call number `throwAt` (1-based; 0: never).
class RecSink : public TDataSink {
 public:
  bool IsOpen() override { return open; }
  uint64_t Write(const void* data, uint64_t count) override {
    ++calls;
    if (throwAt && calls == throwAt) throw sysfileExp("RecSink - failed", 9);
    uint64_t n = maxTake && count > maxTake ? maxTake : count;
    if (stall) n = 0;
    bytes.append(static_cast<const char*>(data), n);
    counts.push_back(count);
    return n;
  }
  void Flush() override { ++flushes; }
  std::string bytes;
  std::vector<uint64_t> counts;
  unsigned calls = 0, throwAt = 0, flushes = 0;
  uint64_t maxTake = 0;
  bool stall = false, open = true;
};

// A plain (not seekable) source over bytes that hands out at most `chunk`
// bytes a call (0: all asked) and records the counts asked.
class ChunkSource : public TDataSource {
 public:
  explicit ChunkSource(const byteEx& b, uint64_t chunk = 0)
      : data(reinterpret_cast<const char*>(b.data()), b.size()), chunk(chunk) {}
  bool IsOpen() override { return true; }
  bool IsEof() override { return pos >= data.size(); }
  uint64_t Read(void* buffer, uint64_t count) override {
    asked.push_back(count);
    uint64_t n = std::min<uint64_t>(count, data.size() - pos);
    if (chunk && n > chunk) n = chunk;
    memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  std::string data;
  uint64_t chunk;
  size_t pos = 0;
  std::vector<uint64_t> asked;
};

// A private temporary folder, removed afterwards.
class TempDir : public vntest::TempDir {
 protected:
  TempDir() : vntest::TempDir("/tmp/vnserial.XXXXXX") {}
  CSysFile OpenRW(const std::string& name, bool create = false) const {
    CSysFile f;
    f.OpenPath(stringEx(Path(name).c_str()), O_RDWR, create ? (O_CREAT | O_TRUNC) : 0, kShareNone,
               0644, 0);
    return f;
  }
};

}  // namespace vnst

#endif
