// Shared pieces of the fuzz harnesses: input slicing, in-memory sources and
// sinks, and a failure that names the broken property.
#ifndef VORN_TESTS_FUZZ_COMMON_H
#define VORN_TESTS_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "serial/serial.h"
#include "strings/strings.h"

namespace fuzz {

using namespace Vorn;

// Reads the input front to back; past the end every take yields zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_p(data), m_n(size) {}
  uint8_t Byte() {
    if (!m_n) return 0;
    --m_n;
    return *m_p++;
  }
  // One of count choices.
  size_t Pick(size_t count) { return Byte() % count; }
  // Bytes up to the next zero byte (dropped), or the rest.
  stringEx Part() {
    if (!m_n) return stringEx();
    const void* z = memchr(m_p, 0, m_n);
    size_t len = z ? size_t(static_cast<const uint8_t*>(z) - m_p) : m_n;
    stringEx s(reinterpret_cast<const char*>(m_p), len);
    size_t used = z ? len + 1 : len;
    m_p += used;
    m_n -= used;
    return s;
  }
  stringEx Rest() {
    if (!m_n) return stringEx();
    stringEx s(reinterpret_cast<const char*>(m_p), m_n);
    m_p += m_n;
    m_n = 0;
    return s;
  }
  size_t Left() const { return m_n; }

 private:
  const uint8_t* m_p;
  size_t m_n;
};

// Bytes widened one to one, so that the wide forms see the same shapes.
inline wstringEx Widen(const stringEx& s) {
  wstringEx w;
  for (size_t i = 0; i < s.length(); ++i) w.push_back(wchar_t(static_cast<unsigned char>(s[i])));
  return w;
}

// A source that hands out at most `chunk` bytes per read: short reads are
// what files and pipes deliver, and readers must piece fields together.
class ChunkSource : public TDataSource {
 public:
  ChunkSource(const void* data, size_t size, size_t chunk)
      : m_p(static_cast<const unsigned char*>(data)), m_n(size), m_chunk(chunk ? chunk : 1) {}
  bool IsOpen() override { return true; }
  bool IsEof() override { return m_n == 0; }
  uint64_t Read(void* buffer, uint64_t count) override {
    uint64_t k = count < m_chunk ? count : m_chunk;
    if (k > m_n) k = m_n;
    memcpy(buffer, m_p, size_t(k));
    m_p += k;
    m_n -= size_t(k);
    return k;
  }

 private:
  const unsigned char* m_p;
  size_t m_n;
  size_t m_chunk;
};

// A sink into a byte buffer it owns.
class BufferSink : public CGenericSeekableSink<CByteIO> {
 public:
  BufferSink() : CGenericSeekableSink<CByteIO>(CByteIO(&m_buffer, 0)) {}
  const byteEx& Bytes() const { return m_buffer; }

 private:
  byteEx m_buffer;
};

[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "fuzz property broken: %s\n", what);
  abort();
}

}  // namespace fuzz

#endif
