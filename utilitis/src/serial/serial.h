// Serialisation and data streams.
//
// Families, in the order of this header:
//   isxfExp              failures of the ISXF reader and writer (codes below)
//   data objects         IDataObject, TDataSource, TDataSink, ISeekableObj,
//                        TSeekableSource, TSeekableSink
//   in-memory devices    CByteIO (read/write cursor over a caller's byteEx),
//                        CRawMemIO (read cursor over a caller's memory block)
//   CPeriodFile          a CSysFile carrying its owner's period fields
//   generic streams      CGenericSeekableSource<T>, CGenericSeekableSink<T>,
//                        T = CSysFile or CByteIO: unbuffered, one device call
//                        per operation
//   buffered streams     CBufferedSeekableSource<CSysFile>,
//                        CBufferedSeekableSink<CSysFile | CPeriodFile>
//   ISXF                 tags, CISXFBasic<T> (bound and device),
//                        CISXFWriter<T> (T = any TDataSink or CByteIO),
//                        CISXFReader<T> (T = any TDataSource, CByteIO or
//                        CRawMemIO)
//
// ISXF is a headerless run of fields: one tag byte, then a little-endian
// payload whose width the tag fixes. Readers and writers are plain values
// built on the caller's stack over a device that outlives them; they charge
// every field (writers) or every step of a field (readers) to a signed byte
// budget, the bound, before the device is touched. g_i64Min means no bound;
// a reader over CByteIO turns it into the bytes left after the position.
//
// isxfExp codes:
//   1  wrong field kind, or a void field where an identifier is required
//   2  bound exceeded; caller's buffer too small; value too long to encode
//   3  unassigned tag met by CISXFReader::IgnoreNext
//   4  the device delivered (or took) fewer bytes than the field needs:
//      truncated input is reported, never read past or left undefined
// Device failures (sysfileExp of a file, std::bad_alloc when a buffer
// grows) pass through the ISXF members unchanged.
#ifndef VORN_SERIAL_SERIAL_H
#define VORN_SERIAL_SERIAL_H

#include <float.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <type_traits>

#include "strings/strings.h"
#include "strings/exspec.h"
#include "files/files.h"

namespace Vorn {

namespace IMPL {

// ---- little-endian payloads ----
inline void LePut16(unsigned char* p, uint16_t v) VN_NOTHROW {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void LePut32(unsigned char* p, uint32_t v) VN_NOTHROW {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void LePut64(unsigned char* p, uint64_t v) VN_NOTHROW {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t LeGet16(const unsigned char* p) VN_NOTHROW {
  return uint16_t(p[0] | (uint16_t(p[1]) << 8));
}
inline uint32_t LeGet32(const unsigned char* p) VN_NOTHROW {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t LeGet64(const unsigned char* p) VN_NOTHROW {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// x87 extended value: bytes 0..7 significand, 8..9 sign and exponent; the
// six pad bytes are written as zeros and ignored when read.
static_assert(LDBL_MANT_DIG == 64, "long double is the x87 80-bit format");
inline void LePutLongDouble(unsigned char* p, const long double& v) VN_NOTHROW {
  unsigned char raw[sizeof(long double)];
  memcpy(raw, &v, sizeof raw);
  uint64_t sig;
  uint16_t se;
  memcpy(&sig, raw, 8);
  memcpy(&se, raw + 8, 2);
  LePut64(p, sig);
  LePut16(p + 8, se);
  memset(p + 10, 0, 6);
}
inline long double LeGetLongDouble(const unsigned char* p) VN_NOTHROW {
  unsigned char raw[sizeof(long double)] = {};
  uint64_t sig = LeGet64(p);
  uint16_t se = LeGet16(p + 8);
  memcpy(raw, &sig, 8);
  memcpy(raw + 8, &se, 2);
  long double v;
  memcpy(&v, raw, sizeof v);
  return v;
}

}  // namespace IMPL

// ---------------------------------------------------------------------------
// Exception
// ---------------------------------------------------------------------------

VN_DECLARE_EXP(isxfExp, ioExp);

// ---------------------------------------------------------------------------
// Data objects
// ---------------------------------------------------------------------------
// Sources are read, sinks written; a seekable one is reached as a
// TDataSource/TDataSink for its bytes and as an ISeekableObj for its
// position and size. Byte counts are unsigned, positions and sizes signed.
// Read may return fewer bytes than asked without being at the end.

class IDataObject {
 public:
  IDataObject() VN_NOTHROW {}
  virtual ~IDataObject() VN_DTOR_THROWS;
  virtual int64_t ReservedA();           // 0
  virtual int64_t ReservedB();           // 0
  virtual int64_t ReservedC();           // 0
  virtual bool IsOpen() = 0;
  virtual bool IsClosed();               // !IsOpen()
  virtual void ReservedD();
  virtual void ReservedE();
  virtual int32_t ReservedF();           // -1
  virtual const char* GetTypeName();     // "Unknown Data Object"
  virtual void ReservedG();
};

class TDataSource : public IDataObject {
 public:
  ~TDataSource() VN_DTOR_THROWS override;
  int64_t ReservedA() override;
  int64_t ReservedB() override;
  int64_t ReservedC() override;
  const char* GetTypeName() override;    // "Unknown Data Source"
  // no byte left at the current position
  virtual bool IsEof() = 0;
  // copies at most count bytes, advances by them, returns their number
  virtual uint64_t Read(void* buffer, uint64_t count) = 0;
  // look-ahead; a plain source reads nothing and returns 0
  virtual uint64_t Peek(void* buffer, uint64_t count);
};

class TDataSink : public IDataObject {
 public:
  ~TDataSink() VN_DTOR_THROWS override;
  int64_t ReservedA() override;
  int64_t ReservedB() override;
  int64_t ReservedC() override;
  const char* GetTypeName() override;    // "Unknown Data Sink"
  // returns the count the device reports (buffered and memory sinks: count)
  virtual uint64_t Write(const void* data, uint64_t count) = 0;
  virtual void Flush() = 0;
};

class ISeekableObj {
 public:
  virtual ~ISeekableObj() VN_DTOR_THROWS;
  virtual void SeekFromBegin(const int64_t& offset) = 0;
  virtual void SeekFromCurrent(const int64_t& offset) = 0;
  virtual void SeekFromEnd(const int64_t& offset) = 0;
  virtual int64_t GetPosition() = 0;
  virtual int64_t GetSize() = 0;
};

class TSeekableSource : public TDataSource, public ISeekableObj {
 public:
  ~TSeekableSource() VN_DTOR_THROWS override;
  int64_t ReservedA() override;
  int64_t ReservedB() override;
  int64_t ReservedC() override;
  const char* GetTypeName() override;    // "Unknown Seekable Data Source"
  // Read, then seek back by the count read
  uint64_t Peek(void* buffer, uint64_t count) override;
};

class TSeekableSink : public TDataSink, public ISeekableObj {
 public:
  ~TSeekableSink() VN_DTOR_THROWS override;
  int64_t ReservedA() override;
  int64_t ReservedB() override;
  int64_t ReservedC() override;
  const char* GetTypeName() override;    // "Unknown Seekable Data Sink"
};

// ---------------------------------------------------------------------------
// In-memory devices
// ---------------------------------------------------------------------------

// Read and write cursor over a byteEx that belongs to the caller. Stores
// write at the position, grow the buffer to exactly the end of the store
// when it does not fit (a shared or borrowed body is made private first, so
// nobody else's bytes are written), fill a gap between the length and the
// position with zeros, and move the length up to the new position; no zero
// unit follows. Loads take bytes at the position without an end test: their
// caller checks GetLeft() first (the ISXF reader does). Copies share the
// buffer and keep positions of their own. Seeks clamp to 0 below the start.
class CByteIO {
 public:
  CByteIO() VN_NOTHROW : m_pBuffer(nullptr), m_nPosition(0) {}
  explicit CByteIO(byteEx* buffer, uint64_t position = 0) VN_NOTHROW
      : m_pBuffer(buffer), m_nPosition(position) {}

  // -- stores (growth throws std::bad_alloc; buffer and position kept) --
  void PutByte(unsigned char b) { _Room(1)[0] = b; _Advance(1); }
  // n bytes already in little-endian order, stored in one piece (n = 2, 4,
  // 8 or the 16 bytes of a long-double field)
  void PutFixed(const void* le, size_t n) {
    memcpy(_Room(n), le, n);
    _Advance(n);
  }
  void PutU16(uint16_t v) {
    unsigned char b[2];
    IMPL::LePut16(b, v);
    PutFixed(b, 2);
  }
  void PutU32(uint32_t v) {
    unsigned char b[4];
    IMPL::LePut32(b, v);
    PutFixed(b, 4);
  }
  void PutU64(uint64_t v) {
    unsigned char b[8];
    IMPL::LePut64(b, v);
    PutFixed(b, 8);
  }
  // block store; n = 0 changes nothing; returns n
  uint64_t Write(const void* data, uint64_t n) {
    if (n) {
      memcpy(_Room(n), data, n);
      _Advance(n);
    }
    return n;
  }

  // -- loads: no end test (see GetLeft) --
  unsigned char GetByte() VN_NOTHROW { return _Data()[m_nPosition++]; }
  void GetFixed(void* out, size_t n) VN_NOTHROW {
    memcpy(out, _Data() + m_nPosition, n);
    m_nPosition += n;
  }
  uint16_t GetU16() VN_NOTHROW {
    uint16_t v = IMPL::LeGet16(_Data() + m_nPosition);
    m_nPosition += 2;
    return v;
  }
  uint32_t GetU32() VN_NOTHROW {
    uint32_t v = IMPL::LeGet32(_Data() + m_nPosition);
    m_nPosition += 4;
    return v;
  }
  uint64_t GetU64() VN_NOTHROW {
    uint64_t v = IMPL::LeGet64(_Data() + m_nPosition);
    m_nPosition += 8;
    return v;
  }
  // clamped read: min(n, bytes left); 0 at or beyond the length
  uint64_t Read(void* out, uint64_t n) VN_NOTHROW {
    uint64_t left = GetLeft();
    if (n > left) n = left;
    if (n) {
      memcpy(out, _Data() + m_nPosition, n);
      m_nPosition += n;
    }
    return n;
  }
  // moves the position forward without copying
  void Skip(uint64_t n) VN_NOTHROW { m_nPosition = _Add(m_nPosition, n); }

  // -- position and state --
  void SeekFromBegin(const int64_t& offset) VN_NOTHROW {
    m_nPosition = offset < 0 ? 0 : uint64_t(offset);
  }
  void SeekFromCurrent(const int64_t& offset) VN_NOTHROW { m_nPosition = _Move(m_nPosition, offset); }
  void SeekFromEnd(const int64_t& offset) VN_NOTHROW { m_nPosition = _Move(GetSize(), offset); }
  uint64_t GetPosition() const VN_NOTHROW { return m_nPosition; }
  uint64_t GetSize() const VN_NOTHROW { return m_pBuffer->size(); }
  // bytes between the position and the length, 0 beyond it
  uint64_t GetLeft() const VN_NOTHROW {
    uint64_t len = m_pBuffer->size();
    return m_nPosition < len ? len - m_nPosition : 0;
  }
  bool IsEof() const VN_NOTHROW { return m_nPosition >= m_pBuffer->size(); }
  bool IsOpen() const VN_NOTHROW { return true; }
  void Flush() VN_NOTHROW {}
  byteEx* GetBuffer() const VN_NOTHROW { return m_pBuffer; }
  // the byte at the position (valid while the position is within the length)
  const unsigned char* GetCurrent() const VN_NOTHROW { return _Data() + m_nPosition; }

 private:
  const unsigned char* _Data() const VN_NOTHROW { return m_pBuffer->data(); }
  // a writable, private body that holds n bytes at the position
  unsigned char* _Room(uint64_t n) {
    byteEx& b = *m_pBuffer;
    if (b._count_ptr() && m_nPosition <= b.size() && n <= b.capacity() - m_nPosition && !b.is_shared())
      return const_cast<unsigned char*>(b.data()) + m_nPosition;
    return _Grow(n);
  }
  unsigned char* _Grow(uint64_t n);
  void _Advance(uint64_t n) VN_NOTHROW {
    m_nPosition += n;
    if (m_nPosition > m_pBuffer->size()) m_pBuffer->set_size(m_nPosition);
  }
  static uint64_t _Add(uint64_t a, uint64_t b) VN_NOTHROW {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
  }
  static uint64_t _Move(uint64_t base, int64_t offset) VN_NOTHROW {
    if (offset >= 0) return _Add(base, uint64_t(offset));
    uint64_t back = uint64_t(0) - uint64_t(offset);
    return back > base ? 0 : base - back;
  }

  byteEx* m_pBuffer;
  uint64_t m_nPosition;
};

// Read cursor over a caller's memory block {data, position, size}; the
// block must stay valid while the cursor is used. Loads make no end test:
// their caller checks GetLeft() first.
class CRawMemIO {
 public:
  CRawMemIO() VN_NOTHROW : m_pData(nullptr), m_nPosition(0), m_nSize(0) {}
  CRawMemIO(const void* data, uint64_t position, uint64_t size) VN_NOTHROW
      : m_pData(static_cast<const unsigned char*>(data)), m_nPosition(position), m_nSize(size) {}

  unsigned char GetByte() VN_NOTHROW { return m_pData[m_nPosition++]; }
  void GetFixed(void* out, size_t n) VN_NOTHROW {
    memcpy(out, m_pData + m_nPosition, n);
    m_nPosition += n;
  }
  // block copy of exactly n bytes
  void Copy(void* out, uint64_t n) VN_NOTHROW {
    if (n) memcpy(out, m_pData + m_nPosition, n);
    m_nPosition += n;
  }
  void Skip(uint64_t n) VN_NOTHROW { m_nPosition += n; }

  uint64_t GetPosition() const VN_NOTHROW { return m_nPosition; }
  uint64_t GetSize() const VN_NOTHROW { return m_nSize; }
  uint64_t GetLeft() const VN_NOTHROW { return m_nPosition < m_nSize ? m_nSize - m_nPosition : 0; }
  bool IsEof() const VN_NOTHROW { return m_nPosition >= m_nSize; }
  const unsigned char* GetData() const VN_NOTHROW { return m_pData; }
  const unsigned char* GetCurrent() const VN_NOTHROW { return m_pData + m_nPosition; }

 private:
  const unsigned char* m_pData;
  uint64_t m_nPosition;
  uint64_t m_nSize;
};

// ---------------------------------------------------------------------------
// CPeriodFile
// ---------------------------------------------------------------------------
// A file handle that carries the fields of a period-rotated file for its
// owner; every file operation is the CSysFile part's. Copies are member by
// member (the handle part shares the descriptor). The library builds none.
class CPeriodFile : public CSysFile {
 public:
  CPeriodFile() VN_NOTHROW;
  explicit CPeriodFile(const CSysFile& file) VN_NOTHROW;

  stringEx m_strBaseName;
  int32_t m_nPeriodKind;
  int32_t m_nPeriodLength;
  uint8_t m_nFlags;
  int64_t m_nPeriodStart;
  stringEx m_strDirectory;
  stringEx m_strExtension;
  int32_t m_nReserved[5];
};

// ---------------------------------------------------------------------------
// Generic seekable streams (no buffering)
// ---------------------------------------------------------------------------

namespace IMPL {
inline bool StreamAtEnd(CSysFile& f) {
  int64_t size = f.GetSize();
  return size <= f.GetPosition();
}
inline bool StreamAtEnd(CByteIO& d) VN_NOTHROW { return d.IsEof(); }
}  // namespace IMPL

// Over CSysFile the stream holds a counted copy of the caller's handle and
// so shares its descriptor and file position; over CByteIO it holds a copy
// of the cursor (same buffer, own position).
template <class T>
class CGenericSeekableSource : public TSeekableSource {
 public:
  explicit CGenericSeekableSource(const T& device) : m_device(device) {}
  ~CGenericSeekableSource() VN_DTOR_THROWS override {}

  bool IsOpen() override { return m_device.IsOpen(); }
  const char* GetTypeName() override { return "Generic Seekable Data Source"; }
  bool IsEof() override { return IMPL::StreamAtEnd(m_device); }
  uint64_t Read(void* buffer, uint64_t count) override { return m_device.Read(buffer, count); }
  void SeekFromBegin(const int64_t& offset) override { m_device.SeekFromBegin(offset); }
  void SeekFromCurrent(const int64_t& offset) override { m_device.SeekFromCurrent(offset); }
  void SeekFromEnd(const int64_t& offset) override { m_device.SeekFromEnd(offset); }
  int64_t GetPosition() override { return int64_t(m_device.GetPosition()); }
  int64_t GetSize() override { return int64_t(m_device.GetSize()); }

  T& GetDevice() VN_NOTHROW { return m_device; }

 private:
  T m_device;
};

template <class T>
class CGenericSeekableSink : public TSeekableSink {
 public:
  explicit CGenericSeekableSink(const T& device) : m_device(device) {}
  ~CGenericSeekableSink() VN_DTOR_THROWS override {}

  bool IsOpen() override { return m_device.IsOpen(); }
  void ReservedD() override {}
  const char* GetTypeName() override { return "Generic Seekable Data Sink"; }
  uint64_t Write(const void* data, uint64_t count) override { return m_device.Write(data, count); }
  void Flush() override { m_device.Flush(); }
  void SeekFromBegin(const int64_t& offset) override { m_device.SeekFromBegin(offset); }
  void SeekFromCurrent(const int64_t& offset) override { m_device.SeekFromCurrent(offset); }
  void SeekFromEnd(const int64_t& offset) override { m_device.SeekFromEnd(offset); }
  int64_t GetPosition() override { return int64_t(m_device.GetPosition()); }
  int64_t GetSize() override { return int64_t(m_device.GetSize()); }

  T& GetDevice() VN_NOTHROW { return m_device; }

 private:
  T m_device;
};

// ---------------------------------------------------------------------------
// Buffered seekable file streams
// ---------------------------------------------------------------------------

namespace IMPL {
// A file write that moved nothing: the rest of the buffer cannot be written.
[[noreturn]] void ThrowStalledWrite(const char* where, const stringEx& path, uint64_t left);
}  // namespace IMPL

// Reads a file (F = CSysFile) through a read buffer of a fixed size. A Read
// serves buffered bytes first, then makes at most one file read: straight
// into the caller's memory when the rest is at least the buffer size, else
// a refill. The file position must not be moved through another handle
// copy while the stream is used. Not copyable (the cursor points into it).
template <class F>
class CBufferedSeekableSource : public TSeekableSource {
 public:
  CBufferedSeekableSource(const F& file, uint64_t bufferSize)
      : m_file(file), m_nBufferSize(bufferSize), m_cursor(&m_buffer, 0) {
    m_buffer.set_capacity(bufferSize);
  }
  CBufferedSeekableSource(const CBufferedSeekableSource&) = delete;
  CBufferedSeekableSource& operator=(const CBufferedSeekableSource&) = delete;
  ~CBufferedSeekableSource() VN_DTOR_THROWS override {}

  bool IsOpen() override { return m_file.IsOpen(); }
  const char* GetTypeName() override { return "Buffered Seekable Data Source"; }
  bool IsEof() override {
    if (m_cursor.GetPosition() < m_buffer.size()) return false;
    int64_t size = m_file.GetSize();
    return m_file.GetPosition() >= size;
  }
  uint64_t Read(void* buffer, uint64_t count) override {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint64_t served = m_cursor.Read(out, count);
    if (served < count) {
      uint64_t rest = count - served;
      if (rest >= m_nBufferSize) {
        served += m_file.Read(out + served, rest);
      } else {
        // emptied before the file read: a failed refill leaves nothing stale
        _Empty();
        uint64_t got = m_file.Read(_Body(), m_nBufferSize);
        m_buffer.set_size(got);
        if (got) served += m_cursor.Read(out + served, rest);
      }
    }
    return served;
  }
  // The buffer is dropped only once the file has moved: a failed seek keeps
  // the unread bytes.
  void SeekFromBegin(const int64_t& offset) override {
    m_file.SeekFromBegin(offset);
    _Empty();
  }
  void SeekFromCurrent(const int64_t& offset) override {
    if (offset == 0) return;
    int64_t unread = int64_t(m_buffer.size() - m_cursor.GetPosition());
    int64_t rel = offset < INT64_MIN + unread ? INT64_MIN : offset - unread;
    m_file.SeekFromCurrent(rel);
    _Empty();
  }
  void SeekFromEnd(const int64_t& offset) override {
    m_file.SeekFromEnd(offset);
    _Empty();
  }
  int64_t GetPosition() override {
    return m_file.GetPosition() - int64_t(m_buffer.size() - m_cursor.GetPosition());
  }
  int64_t GetSize() override { return m_file.GetSize(); }

  F& GetDevice() VN_NOTHROW { return m_file; }
  uint64_t GetBufferSize() const VN_NOTHROW { return m_nBufferSize; }

 private:
  unsigned char* _Body() VN_NOTHROW { return const_cast<unsigned char*>(m_buffer.data()); }
  void _Empty() VN_NOTHROW {
    m_buffer.set_size(0);
    m_cursor.SeekFromBegin(0);
  }

  F m_file;
  uint64_t m_nBufferSize;
  byteEx m_buffer;
  CByteIO m_cursor;
};

// Writes a file (F = CSysFile or CPeriodFile) through a write buffer that
// goes out in one file write when its length reaches the threshold, on
// Flush (which then syncs the file), before every seek and in the
// destructor (no sync there). A short file write is completed; bytes that
// cannot be written stay buffered, none twice. GetSize is the file's size
// without the buffered bytes. Not copyable.
template <class F>
class CBufferedSeekableSink : public TSeekableSink {
 public:
  CBufferedSeekableSink(const F& file, uint64_t threshold)
      : m_file(file), m_nThreshold(threshold), m_cursor(&m_buffer, 0) {
    m_buffer.set_capacity(threshold);
  }
  CBufferedSeekableSink(const CBufferedSeekableSink&) = delete;
  CBufferedSeekableSink& operator=(const CBufferedSeekableSink&) = delete;
  // Writes out what is buffered while the descriptor is open; its failure
  // leaves as the file's exception, or is dropped while another propagates.
  ~CBufferedSeekableSink() VN_DTOR_THROWS override {
    if (m_file.IsOpen() && m_cursor.GetPosition() != 0) {
      if (std::uncaught_exception()) {
        try {
          _FlushBuffer();
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
        }
      } else {
        _FlushBuffer();
      }
    }
  }

  bool IsOpen() override { return m_file.IsOpen(); }
  void ReservedD() override {}
  const char* GetTypeName() override { return "Buffered Seekable Data Sink"; }
  uint64_t Write(const void* data, uint64_t count) override {
    if (count) m_cursor.Write(data, count);
    if (m_buffer.size() >= m_nThreshold) _FlushBuffer();
    return count;
  }
  void Flush() override {
    _FlushBuffer();
    m_file.Flush();
  }
  void SeekFromBegin(const int64_t& offset) override {
    _FlushBuffer();
    m_file.SeekFromBegin(offset);
  }
  void SeekFromCurrent(const int64_t& offset) override {
    _FlushBuffer();
    m_file.SeekFromCurrent(offset);
  }
  void SeekFromEnd(const int64_t& offset) override {
    _FlushBuffer();
    m_file.SeekFromEnd(offset);
  }
  int64_t GetPosition() override { return m_file.GetPosition() + int64_t(m_cursor.GetPosition()); }
  int64_t GetSize() override { return m_file.GetSize(); }

  // write-out: the buffered bytes go to the file, the buffer is emptied
  void _FlushBuffer() {
    uint64_t n = m_cursor.GetPosition();
    if (n == 0) return;
    unsigned char* body = const_cast<unsigned char*>(m_buffer.data());
    uint64_t done = 0;
    try {
      while (done < n) {
        uint64_t w = m_file.Write(body + done, n - done);
        if (w == 0) IMPL::ThrowStalledWrite("CBufferedSeekableSink::_FlushBuffer", m_file.GetPath(), n - done);
        done += std::min(w, n - done);
      }
    } catch (...) {
      if (done) {   // keep only what did not reach the file
        memmove(body, body + done, n - done);
        m_buffer.set_size(n - done);
        m_cursor.SeekFromBegin(int64_t(n - done));
      }
      throw;
    }
    m_buffer.set_size(0);
    m_cursor.SeekFromBegin(0);
  }

  F& GetDevice() VN_NOTHROW { return m_file; }
  uint64_t GetThreshold() const VN_NOTHROW { return m_nThreshold; }
  uint64_t GetBuffered() const VN_NOTHROW { return m_cursor.GetPosition(); }

 private:
  F m_file;
  uint64_t m_nThreshold;
  byteEx m_buffer;
  CByteIO m_cursor;
};

extern template class CGenericSeekableSource<CSysFile>;
extern template class CGenericSeekableSource<CByteIO>;
extern template class CGenericSeekableSink<CSysFile>;
extern template class CGenericSeekableSink<CByteIO>;
extern template class CBufferedSeekableSource<CSysFile>;
extern template class CBufferedSeekableSink<CSysFile>;
extern template class CBufferedSeekableSink<CPeriodFile>;

// ---------------------------------------------------------------------------
// ISXF
// ---------------------------------------------------------------------------

// Field tags. 4, 13..127 and 145..255 are unassigned.
enum EIsxfTag : uint32_t {
  kIsxfVoid = 0,
  kIsxfInt8 = 1,
  kIsxfInt16 = 2,
  kIsxfInt32 = 3,
  kIsxfInt64 = 5,
  kIsxfFloat = 6,
  kIsxfDouble = 7,
  kIsxfLongDouble = 8,   // 16 bytes: the 10 of the x87 value, 6 zero pad bytes
  kIsxfBool = 9,         // the tag alone means true
  kIsxfString = 10,      // u32 byte count, bytes
  kIsxfWString = 11,     // u32 byte count (4 per character), 4-byte units
  kIsxfBlob = 12,        // u32 byte count, bytes
  kIsxfCtrlCode = 128,
  kIsxfSegNumber = 129,
  kIsxfEnum = 130,
  kIsxfID = 131,
  kIsxfSize = 132,
  kIsxfBigSize = 133,
  kIsxfCommand = 134,
  kIsxfBigID = 135,
  kIsxfSmallID = 136,
  kIsxfTinyID = 137,
  kIsxfSmallEnum = 138,
  kIsxfSmallVersion = 139,
  kIsxfVersion = 140,
  kIsxfEofSegNumber = 141,
  kIsxfBigSegNumber = 142,
  kIsxfEofBigSegNumber = 143,
  kIsxfCompactCommand = 144
};

// empty peek slot
const uint32_t kIsxfNoTag = 0xFFFFFFFFu;
// largest payload of a counted field: 5 + L must fit in 32 bits
const uint64_t kIsxfMaxPayload = 0xFFFFFFFFull - 5;

namespace IMPL {

// ---- failures (messages built only here) ----
[[noreturn]] void IsxfThrowBound(uint64_t charge, int64_t before);
[[noreturn]] void IsxfThrowType(int32_t expected, uint32_t real);
[[noreturn]] void IsxfThrowVoid(const char* where, const char* noun);
[[noreturn]] void IsxfThrowSmallBuffer(const char* where, uint64_t requested, uint64_t supplied);
[[noreturn]] void IsxfThrowUnknown(uint32_t tag);
// where: the reader member whose field ended early; expected: the field's
// declared length; delivered: the bytes of it that arrived
[[noreturn]] void IsxfThrowTruncated(const char* where, uint64_t expected, uint64_t delivered);
[[noreturn]] void IsxfThrowShortWrite(uint64_t expected, uint64_t written);
[[noreturn]] void IsxfThrowTooLong(const char* where, uint64_t length, uint64_t limit);

// ---- device access of the reader and writer ----
// Data objects: virtual Read/Write, completed over short counts; a source
// that delivers nothing before the count is reached is truncated input.
void SourceReadRest(TDataSource* s, unsigned char* p, uint64_t n, uint64_t got, const char* where);
void SinkWriteRest(TDataSink* s, const unsigned char* p, uint64_t n, uint64_t done);
void SourceSkip(TDataSource* s, uint64_t n, const char* where);

inline bool IsxfIsOpen(IDataObject* o) { return o->IsOpen(); }
inline bool IsxfIsOpen(CByteIO*) VN_NOTHROW { return true; }
inline bool IsxfIsOpen(CRawMemIO*) VN_NOTHROW { return true; }

inline bool IsxfAtEnd(TDataSource* s) { return s->IsEof(); }
inline bool IsxfAtEnd(CByteIO* d) VN_NOTHROW { return d->IsEof(); }
inline bool IsxfAtEnd(CRawMemIO* d) VN_NOTHROW { return d->IsEof(); }

// the bytes known to be left, UINT64_MAX when the device cannot tell
inline uint64_t IsxfKnownLeft(TDataSource*) VN_NOTHROW { return UINT64_MAX; }
inline uint64_t IsxfKnownLeft(CByteIO* d) VN_NOTHROW { return d->GetLeft(); }
inline uint64_t IsxfKnownLeft(CRawMemIO* d) VN_NOTHROW { return d->GetLeft(); }

// exactly n bytes, or isxfExp code 4 naming where
inline void IsxfFetch(TDataSource* s, void* p, uint64_t n, const char* where) {
  uint64_t got = s->Read(p, n);
  if (got != n) SourceReadRest(s, static_cast<unsigned char*>(p), n, got, where);
}
template <class M>
inline void IsxfFetchMem(M* d, void* p, uint64_t n, const char* where) {
  uint64_t left = d->GetLeft();
  if (n > left) IsxfThrowTruncated(where, n, left);
  if (n) d->GetFixed(p, n);
}
inline void IsxfFetch(CByteIO* d, void* p, uint64_t n, const char* where) {
  IsxfFetchMem(d, p, n, where);
}
inline void IsxfFetch(CRawMemIO* d, void* p, uint64_t n, const char* where) {
  IsxfFetchMem(d, p, n, where);
}

// at most n bytes (n > 0); 0 only when the device has nothing left
inline uint64_t IsxfFetchSome(TDataSource* s, void* p, uint64_t n) {
  return std::min(s->Read(p, n), n);
}
template <class M>
inline uint64_t IsxfFetchSomeMem(M* d, void* p, uint64_t n) {
  uint64_t c = std::min(n, d->GetLeft());
  if (c) d->GetFixed(p, c);
  return c;
}
inline uint64_t IsxfFetchSome(CByteIO* d, void* p, uint64_t n) { return IsxfFetchSomeMem(d, p, n); }
inline uint64_t IsxfFetchSome(CRawMemIO* d, void* p, uint64_t n) { return IsxfFetchSomeMem(d, p, n); }

inline void IsxfSkip(TDataSource* s, uint64_t n, const char* where) { SourceSkip(s, n, where); }
template <class M>
inline void IsxfSkipMem(M* d, uint64_t n, const char* where) {
  uint64_t left = d->GetLeft();
  if (n > left) IsxfThrowTruncated(where, n, left);
  d->Skip(n);
}
inline void IsxfSkip(CByteIO* d, uint64_t n, const char* where) { IsxfSkipMem(d, n, where); }
inline void IsxfSkip(CRawMemIO* d, uint64_t n, const char* where) { IsxfSkipMem(d, n, where); }

inline void IsxfPutByte(TDataSink* s, unsigned char b) {
  uint64_t w = s->Write(&b, 1);
  if (w != 1) SinkWriteRest(s, &b, 1, w);
}
inline void IsxfPutByte(CByteIO* d, unsigned char b) { d->PutByte(b); }
// a fixed-width payload, already little-endian
inline void IsxfPutFixed(TDataSink* s, const unsigned char* p, uint64_t n) {
  uint64_t w = s->Write(p, n);
  if (w != n) SinkWriteRest(s, p, n, w);
}
inline void IsxfPutFixed(CByteIO* d, const unsigned char* p, uint64_t n) {
  if (n == 1)
    d->PutByte(p[0]);
  else
    d->PutFixed(p, n);
}
inline void IsxfPutBlock(TDataSink* s, const void* p, uint64_t n) {
  IsxfPutFixed(s, static_cast<const unsigned char*>(p), n);
}
inline void IsxfPutBlock(CByteIO* d, const void* p, uint64_t n) { d->Write(p, n); }

// the reader's bound: over CByteIO "no bound" is the bytes left
template <class D>
inline int64_t IsxfReaderBound(D*, int64_t bound) VN_NOTHROW { return bound; }
inline int64_t IsxfReaderBound(CByteIO* d, int64_t bound) VN_NOTHROW {
  if (bound != g_i64Min) return bound;
  uint64_t pos = d->GetPosition(), len = d->GetSize();
  if (pos <= len) return int64_t(len - pos);
  uint64_t over = pos - len;   // beyond the end: negative, the first charge fails
  return over > uint64_t(INT64_MAX) ? -INT64_MAX : -int64_t(over);
}

// One implementation for narrow text, wide text and blobs.
template <class C> struct IsxfCounted;
template <> struct IsxfCounted<char> {
  typedef stringEx Str;
  static const uint32_t kTag = kIsxfString;
  static const bool kTerm = true;
  static const uint64_t kExtraUnits = 2;
  static const char* Where() VN_NOTHROW { return "CISXFReader::GetString"; }
  static void Finish(stringEx& s, uint64_t bytes) { s.set_length(bytes); }
  static void Void(stringEx& s) { s.clear(); }
};
template <> struct IsxfCounted<wchar_t> {
  typedef wstringEx Str;
  static const uint32_t kTag = kIsxfWString;
  static const bool kTerm = true;
  static const uint64_t kExtraUnits = 3;
  static const char* Where() VN_NOTHROW { return "CISXFReader::GetWString"; }
  static void Finish(wstringEx& s, uint64_t bytes) {   // a trailing part of a unit is dropped
    s.set_length(bytes / sizeof(wchar_t));
    s.ToLittleEndian();
  }
  static void Void(wstringEx& s) { s.clear(); }
};
template <> struct IsxfCounted<unsigned char> {
  typedef byteEx Str;
  static const uint32_t kTag = kIsxfBlob;
  static const bool kTerm = false;
  static const uint64_t kExtraUnits = 0;
  static const char* Where() VN_NOTHROW { return "CISXFReader::GetBlob"; }
  static void Finish(byteEx& s, uint64_t bytes) { s.set_size(bytes); }
  static void Void(byteEx& s) {   // a shared body is let go, an own or borrowed one kept
    if (s.is_shared())
      byteEx().swap(s);
    else
      s.set_size(0);
  }
};

// first allocation of a counted payload whose end the device cannot vouch
// for; it grows as the bytes actually arrive
const uint64_t kIsxfFirstChunk = uint64_t(1) << 20;

}  // namespace IMPL

// State of every reader and writer: the bound, then the borrowed device.
template <class T>
class CISXFBasic {
 public:
  CISXFBasic(T* device, int64_t bound) VN_NOTHROW : m_nBound(bound), m_pStream(device) {}

  T* GetStream() const VN_NOTHROW { return m_pStream; }
  // the data object's IsOpen; in-memory devices are always open
  bool IsStreamOpen() const { return IMPL::IsxfIsOpen(m_pStream); }
  int64_t GetBound() const VN_NOTHROW { return m_nBound; }

  // Charges n bytes; below zero the bound becomes 0 and isxfExp 2 is thrown.
  void _CheckBound(uint64_t n) VN_THROWS(isxfExp) {
    int64_t b = m_nBound;
    if (b == g_i64Min) return;
    if (b >= 0 && n <= uint64_t(b)) {
      m_nBound = b - int64_t(n);
      return;
    }
    m_nBound = 0;
    IMPL::IsxfThrowBound(n, b);
  }

 protected:
  int64_t m_nBound;
  T* m_pStream;
};

// Appends fields to T: any TDataSink (one Write per piece: tag, count,
// payload) or CByteIO (stored straight into the buffer). Zero, false and
// empty plain values go out as the void field; identifiers never do. A
// field's whole cost is charged before any byte of it is written. A sink
// that takes fewer bytes than asked is asked again for the rest; one that
// takes none fails with isxfExp 4.
template <class T>
class CISXFWriter : public CISXFBasic<T> {
  typedef CISXFBasic<T> B;

 public:
  CISXFWriter(T* device, int64_t bound) VN_NOTHROW : B(device, bound) {}

  // -- numbers, bool and void --
  void PutInt8(int8_t v) { v ? _PutTagged(kIsxfInt8, uint8_t(v), 1) : PutVoid(); }
  void PutInt16(int16_t v) { v ? _PutTagged(kIsxfInt16, uint16_t(v), 2) : PutVoid(); }
  void PutInt32(int32_t v) { v ? _PutTagged(kIsxfInt32, uint32_t(v), 4) : PutVoid(); }
  void PutInt64(const int64_t& v) { v ? _PutTagged(kIsxfInt64, uint64_t(v), 8) : PutVoid(); }
  // +0.0 goes out as void; -0.0 keeps its sign as a field, as do NaN,
  // infinities and denormals
  void PutFloat(float v) {
    if (v == 0.0f && !std::signbit(v)) return PutVoid();
    uint32_t bits;
    memcpy(&bits, &v, 4);
    _PutTagged(kIsxfFloat, bits, 4);
  }
  void PutDouble(const double& v) {
    if (v == 0.0 && !std::signbit(v)) return PutVoid();
    uint64_t bits;
    memcpy(&bits, &v, 8);
    _PutTagged(kIsxfDouble, bits, 8);
  }
  void PutLongDouble(const long double& v) {
    if (v == 0.0L && !std::signbit(v)) return PutVoid();
    unsigned char f[16];
    IMPL::LePutLongDouble(f, v);
    _PutField(kIsxfLongDouble, f, 16);
  }
  void PutBool(bool v) {
    this->_CheckBound(1);
    IMPL::IsxfPutByte(this->m_pStream, v ? uint8_t(kIsxfBool) : uint8_t(kIsxfVoid));
  }
  void PutVoid() {
    this->_CheckBound(1);
    IMPL::IsxfPutByte(this->m_pStream, uint8_t(kIsxfVoid));
  }

  // -- identifiers and codes: always tag and payload, also for 0 --
  void PutCtrlCode(uint8_t v) { _PutTagged(kIsxfCtrlCode, v, 1); }
  void PutSegNumber(uint16_t v) { _PutTagged(kIsxfSegNumber, v, 2); }
  void PutEnum(uint32_t v) { _PutTagged(kIsxfEnum, v, 4); }
  void PutID(uint32_t v) { _PutTagged(kIsxfID, v, 4); }
  void PutSize(uint32_t v) { _PutTagged(kIsxfSize, v, 4); }
  void PutBigSize(const uint64_t& v) { _PutTagged(kIsxfBigSize, v, 8); }
  void PutCommand(uint32_t v) { _PutTagged(kIsxfCommand, v, 4); }
  void PutBigID(const uint64_t& v) { _PutTagged(kIsxfBigID, v, 8); }
  void PutSmallID(uint16_t v) { _PutTagged(kIsxfSmallID, v, 2); }
  void PutTinyID(uint8_t v) { _PutTagged(kIsxfTinyID, v, 1); }
  void PutSmallEnum(uint8_t v) { _PutTagged(kIsxfSmallEnum, v, 1); }
  void PutSmallVersion(uint8_t v) { _PutTagged(kIsxfSmallVersion, v, 1); }
  void PutVersion(uint16_t v) { _PutTagged(kIsxfVersion, v, 2); }
  void PutEofSegNumber() { _PutField(kIsxfEofSegNumber, nullptr, 0); }
  void PutBigSegNumber(uint32_t v) { _PutTagged(kIsxfBigSegNumber, v, 4); }
  void PutEofBigSegNumber() { _PutField(kIsxfEofBigSegNumber, nullptr, 0); }
  void PutCompactCommand(uint16_t v) { _PutTagged(kIsxfCompactCommand, v, 2); }

  // -- strings, wide strings and blobs: tag, u32 byte count, bytes --
  // Empty values go out as void. A value longer than kIsxfMaxPayload bytes
  // is refused (isxfExp 2) before anything is charged or written.
  void PutString(const char* text, uint32_t length) {
    _PutCounted(kIsxfString, text, length, "CISXFWriter::PutString");
  }
  void PutString(const stringEx& s) { _PutCounted(kIsxfString, s.data(), s.size(), "CISXFWriter::PutString"); }
  void PutWString(const wchar_t* text, uint32_t length) {
    _PutCounted(kIsxfWString, text, uint64_t(length) * sizeof(wchar_t), "CISXFWriter::PutWString");
  }
  void PutWString(const wstringEx& s) {
    wstringEx le(s);   // shares the body; units in little-endian order
    le.ToLittleEndian();
    _PutCounted(kIsxfWString, le.data(), uint64_t(le.size()) * sizeof(wchar_t), "CISXFWriter::PutWString");
  }
  void PutBlob(const void* data, uint32_t length) { _PutCounted(kIsxfBlob, data, length, "CISXFWriter::PutBlob"); }
  void PutBlob(const byteEx& b) { _PutCounted(kIsxfBlob, b.data(), b.size(), "CISXFWriter::PutBlob"); }

 private:
  static_assert(sizeof(wchar_t) == 4, "wide text is written as 4-byte units");

  void _PutField(uint32_t tag, const unsigned char* payload, unsigned width) {
    this->_CheckBound(1 + width);
    IMPL::IsxfPutByte(this->m_pStream, uint8_t(tag));
    if (width) IMPL::IsxfPutFixed(this->m_pStream, payload, width);
  }
  void _PutTagged(uint32_t tag, uint64_t value, unsigned width) {
    unsigned char p[8];
    IMPL::LePut64(p, value);   // the low `width` bytes are the payload
    _PutField(tag, p, width);
  }
  void _PutCounted(uint32_t tag, const void* data, uint64_t bytes, const char* where) {
    if (bytes == 0) return PutVoid();
    if (bytes > kIsxfMaxPayload) IMPL::IsxfThrowTooLong(where, bytes, kIsxfMaxPayload);
    this->_CheckBound(5 + bytes);
    IMPL::IsxfPutByte(this->m_pStream, uint8_t(tag));
    unsigned char len[4];
    IMPL::LePut32(len, uint32_t(bytes));
    IMPL::IsxfPutFixed(this->m_pStream, len, 4);
    IMPL::IsxfPutBlock(this->m_pStream, data, bytes);
  }
};

// Takes fields from T: any TDataSource (one Read per piece, completed over
// short counts), CByteIO or CRawMemIO (straight from memory). One tag of
// look-ahead lives in the peek slot; a peeked tag is charged once. Tags
// are charged before they are read, payloads after the tag is accepted.
// Input that ends inside a field fails with isxfExp 4; nothing outside the
// device's data is read and no length read from the data is allocated
// ahead of the bytes that back it on a device that cannot vouch for them.
template <class T>
class CISXFReader : public CISXFBasic<T> {
  typedef CISXFBasic<T> B;

 public:
  CISXFReader(T* device, int64_t bound) VN_NOTHROW
      : B(device, IMPL::IsxfReaderBound(device, bound)), m_nPeek(kIsxfNoTag) {}

  // -- tags, peeking, type checks --
  // no further field: no tag waits in the peek slot, and the bound is used
  // up or the device is at its end
  bool IsEnd() {
    if (m_nPeek != kIsxfNoTag) return false;
    return this->m_nBound == 0 || IMPL::IsxfAtEnd(this->m_pStream);
  }
  uint32_t PeekType() {
    _FillPeek();
    return m_nPeek;
  }
  bool IsNextTypeOrVoid(uint32_t tag) {
    _FillPeek();
    return m_nPeek == tag || m_nPeek == kIsxfVoid;
  }
  bool IsNextVoid() { return PeekType() == kIsxfVoid; }
  bool IsNextInt8() { return IsNextTypeOrVoid(kIsxfInt8); }
  bool IsNextInt16() { return IsNextTypeOrVoid(kIsxfInt16); }
  bool IsNextInt32() { return IsNextTypeOrVoid(kIsxfInt32); }
  bool IsNextInt64() { return IsNextTypeOrVoid(kIsxfInt64); }
  bool IsNextFloat() { return IsNextTypeOrVoid(kIsxfFloat); }
  bool IsNextDouble() { return IsNextTypeOrVoid(kIsxfDouble); }
  bool IsNextLongDouble() { return IsNextTypeOrVoid(kIsxfLongDouble); }
  bool IsNextBool() { return IsNextTypeOrVoid(kIsxfBool); }
  bool IsNextString() { return IsNextTypeOrVoid(kIsxfString); }
  bool IsNextWString() { return IsNextTypeOrVoid(kIsxfWString); }
  bool IsNextBlob() { return IsNextTypeOrVoid(kIsxfBlob); }
  bool IsNextCtrlCode() { return PeekType() == kIsxfCtrlCode; }
  bool IsNextSegNumber() { return PeekType() == kIsxfSegNumber; }
  bool IsNextEnum() { return PeekType() == kIsxfEnum; }
  bool IsNextID() { return PeekType() == kIsxfID; }
  bool IsNextSize() { return PeekType() == kIsxfSize; }
  bool IsNextBigSize() { return PeekType() == kIsxfBigSize; }
  bool IsNextCommand() { return PeekType() == kIsxfCommand; }
  bool IsNextBigID() { return PeekType() == kIsxfBigID; }
  bool IsNextSmallID() { return PeekType() == kIsxfSmallID; }
  bool IsNextTinyID() { return PeekType() == kIsxfTinyID; }
  bool IsNextSmallEnum() { return PeekType() == kIsxfSmallEnum; }
  bool IsNextSmallVersion() { return PeekType() == kIsxfSmallVersion; }
  bool IsNextVersion() { return PeekType() == kIsxfVersion; }
  bool IsNextEofSegNumber() { return PeekType() == kIsxfEofSegNumber; }
  bool IsNextBigSegNumber() { return PeekType() == kIsxfBigSegNumber; }
  bool IsNextEofBigSegNumber() { return PeekType() == kIsxfEofBigSegNumber; }
  bool IsNextCompactCommand() { return PeekType() == kIsxfCompactCommand; }

  // Consumes the next tag: true for `expected`, false for void, else
  // isxfExp 1 (the payload stays unread).
  bool _GetAndVerifyType(int32_t expected) {
    uint32_t tag = m_nPeek;
    if (tag != kIsxfNoTag)
      m_nPeek = kIsxfNoTag;
    else
      tag = _TakeTag();
    if (tag == uint32_t(expected)) return true;
    if (tag == kIsxfVoid) return false;
    IMPL::IsxfThrowType(expected, tag);
  }
  // reads and drops n bytes (charges nothing: callers charged them)
  void _Skip(uint32_t n) { IMPL::IsxfSkip(this->m_pStream, n, "CISXFReader::_Skip"); }

  // consumes the next field whatever its kind; isxfExp 3 for an
  // unassigned tag, which then stays in the peek slot
  void IgnoreNext() {
    _FillPeek();
    switch (m_nPeek) {
      case kIsxfVoid: m_nPeek = kIsxfNoTag; return;
      case kIsxfInt8: GetInt8(); return;
      case kIsxfInt16: GetInt16(); return;
      case kIsxfInt32: GetInt32(); return;
      case kIsxfInt64: GetInt64(); return;
      case kIsxfFloat: GetFloat(); return;
      case kIsxfDouble: GetDouble(); return;
      case kIsxfLongDouble: GetLongDouble(); return;
      case kIsxfBool: GetBool(); return;
      case kIsxfString: GetString(static_cast<char*>(nullptr), 0); return;
      case kIsxfWString: GetWString(static_cast<wchar_t*>(nullptr), 0); return;
      case kIsxfBlob: GetBlob(static_cast<void*>(nullptr), 0); return;
      case kIsxfCtrlCode: GetCtrlCode(); return;
      case kIsxfSegNumber: GetSegNumber(); return;
      case kIsxfEnum: GetEnum(); return;
      case kIsxfID: GetID(); return;
      case kIsxfSize: GetSize(); return;
      case kIsxfBigSize: GetBigSize(); return;
      case kIsxfCommand: GetCommand(); return;
      case kIsxfBigID: GetBigID(); return;
      case kIsxfSmallID: GetSmallID(); return;
      case kIsxfTinyID: GetTinyID(); return;
      case kIsxfSmallEnum: GetSmallEnum(); return;
      case kIsxfSmallVersion: GetSmallVersion(); return;
      case kIsxfVersion: GetVersion(); return;
      case kIsxfEofSegNumber: GetEofSegNumber(); return;
      case kIsxfBigSegNumber: GetBigSegNumber(); return;
      case kIsxfEofBigSegNumber: GetEofBigSegNumber(); return;
      case kIsxfCompactCommand: GetCompactCommand(); return;
      default: IMPL::IsxfThrowUnknown(m_nPeek);
    }
  }

  // -- numbers and bool: own tag or void (read as 0, +0.0, false) --
  int8_t GetInt8() { return int8_t(_GetPlain(kIsxfInt8, 1, "CISXFReader::GetInt8")); }
  int16_t GetInt16() { return int16_t(_GetPlain(kIsxfInt16, 2, "CISXFReader::GetInt16")); }
  int32_t GetInt32() { return int32_t(_GetPlain(kIsxfInt32, 4, "CISXFReader::GetInt32")); }
  int64_t GetInt64() { return int64_t(_GetPlain(kIsxfInt64, 8, "CISXFReader::GetInt64")); }
  float GetFloat() {
    uint32_t bits = uint32_t(_GetPlain(kIsxfFloat, 4, "CISXFReader::GetFloat"));
    float v;
    memcpy(&v, &bits, 4);
    return v;
  }
  double GetDouble() {
    uint64_t bits = _GetPlain(kIsxfDouble, 8, "CISXFReader::GetDouble");
    double v;
    memcpy(&v, &bits, 8);
    return v;
  }
  long double GetLongDouble() {
    if (!_GetAndVerifyType(kIsxfLongDouble)) return 0.0L;
    this->_CheckBound(16);
    unsigned char f[16];
    IMPL::IsxfFetch(this->m_pStream, f, 16, "CISXFReader::GetLongDouble");
    return IMPL::LeGetLongDouble(f);
  }
  bool GetBool() { return _GetAndVerifyType(kIsxfBool); }

  // -- identifiers and codes: a void field is refused (isxfExp 1) --
  uint8_t GetCtrlCode() {
    return uint8_t(_GetId(kIsxfCtrlCode, 1, "CISXFReader::GetCtrlCode", "control code"));
  }
  uint16_t GetSegNumber() {
    return uint16_t(_GetId(kIsxfSegNumber, 2, "CISXFReader::GetSegNumber", "segment number"));
  }
  uint32_t GetEnum() { return uint32_t(_GetId(kIsxfEnum, 4, "CISXFReader::GetEnum", "enumeration")); }
  uint32_t GetID() { return uint32_t(_GetId(kIsxfID, 4, "CISXFReader::GetID", "identification")); }
  uint32_t GetSize() { return uint32_t(_GetId(kIsxfSize, 4, "CISXFReader::GetSize", "size")); }
  uint64_t GetBigSize() { return _GetId(kIsxfBigSize, 8, "CISXFReader::GetBigSize", "big size"); }
  uint32_t GetCommand() {
    return uint32_t(_GetId(kIsxfCommand, 4, "CISXFReader::GetCommand", "command code"));
  }
  uint64_t GetBigID() { return _GetId(kIsxfBigID, 8, "CISXFReader::GetBigID", "identification"); }
  uint16_t GetSmallID() {
    return uint16_t(_GetId(kIsxfSmallID, 2, "CISXFReader::GetSmallID", "small identification"));
  }
  uint8_t GetTinyID() {
    return uint8_t(_GetId(kIsxfTinyID, 1, "CISXFReader::GetTinyID", "tiny identification"));
  }
  uint8_t GetSmallEnum() {
    return uint8_t(_GetId(kIsxfSmallEnum, 1, "CISXFReader::GetSmallEnum", "small enumeration"));
  }
  uint8_t GetSmallVersion() {
    return uint8_t(_GetId(kIsxfSmallVersion, 1, "CISXFReader::GetSmallVersion", "small version"));
  }
  uint16_t GetVersion() { return uint16_t(_GetId(kIsxfVersion, 2, "CISXFReader::GetVersion", "version")); }
  void GetEofSegNumber() {
    _GetId(kIsxfEofSegNumber, 0, "CISXFReader::GetEofSegNumber", "segment ending number");
  }
  uint32_t GetBigSegNumber() {
    return uint32_t(_GetId(kIsxfBigSegNumber, 4, "CISXFReader::GetBigSegNumber", "big segment number"));
  }
  void GetEofBigSegNumber() {
    _GetId(kIsxfEofBigSegNumber, 0, "CISXFReader::GetEofBigSegNumber", "big segment ending number");
  }
  uint16_t GetCompactCommand() {
    return uint16_t(
        _GetId(kIsxfCompactCommand, 2, "CISXFReader::GetCompactCommand", "compact command code"));
  }

  // -- strings, wide strings and blobs --
  // Into a caller's buffer of `capacity` units (bytes, or 4-byte wide
  // characters); the texts end with a zero unit, for which the capacity
  // must leave room, blobs get none. A null buffer consumes the field and
  // stores nothing. Result: units stored. Too small: isxfExp 2, the
  // payload left unread.
  uint64_t GetString(char* buffer, uint32_t capacity) { return _GetCountedBuf(buffer, capacity); }
  uint64_t GetWString(wchar_t* buffer, uint32_t capacity) { return _GetCountedBuf(buffer, capacity); }
  uint64_t GetBlob(void* buffer, uint32_t capacity) {
    return _GetCountedBuf(static_cast<unsigned char*>(buffer), capacity);
  }
  // Into a caller's string, which gets a body of its own.
  void GetString(stringEx& out) { _GetCountedObj(out); }
  void GetWString(wstringEx& out) { _GetCountedObj(out); }
  void GetBlob(byteEx& out) { _GetCountedObj(out); }
  // By value.
  stringEx GetString() {
    stringEx r;
    _GetCountedObj(r);
    return r;
  }
  wstringEx GetWString() {
    wstringEx r;
    _GetCountedObj(r);
    return r;
  }
  byteEx GetBlob() {
    byteEx r;
    _GetCountedObj(r);
    return r;
  }
  // The narrow text getters under the build-character name.
  uint64_t GetTString(char* buffer, uint32_t capacity) { return GetString(buffer, capacity); }
  void GetTString(stringEx& out) { GetString(out); }
  stringEx GetTString() { return GetString(); }
  // Over CByteIO only: the result borrows the payload inside the device's
  // buffer (no copy, no count); it is valid while that buffer keeps its body.
  void GetStringSlice(stringEx& out) { _GetSlice(out, "CISXFReader::GetStringSlice"); }
  stringEx GetStringSlice() {
    stringEx r;
    _GetSlice(r, "CISXFReader::GetStringSlice");
    return r;
  }
  void GetBlobSlice(byteEx& out) { _GetSlice(out, "CISXFReader::GetBlobSlice"); }
  byteEx GetBlobSlice() {
    byteEx r;
    _GetSlice(r, "CISXFReader::GetBlobSlice");
    return r;
  }

 private:
  uint32_t _TakeTag() {
    this->_CheckBound(1);
    unsigned char t;
    IMPL::IsxfFetch(this->m_pStream, &t, 1, "CISXFReader::_TakeTag");
    return t;
  }
  void _FillPeek() {
    if (m_nPeek == kIsxfNoTag) m_nPeek = _TakeTag();
  }
  uint32_t _FetchU32(const char* where) {
    unsigned char b[4];
    IMPL::IsxfFetch(this->m_pStream, b, 4, where);
    return IMPL::LeGet32(b);
  }
  uint64_t _FetchLe(unsigned width, const char* where) {
    unsigned char b[8] = {};
    IMPL::IsxfFetch(this->m_pStream, b, width, where);
    return IMPL::LeGet64(b);
  }
  uint64_t _GetPlain(uint32_t tag, unsigned width, const char* where) {
    if (!_GetAndVerifyType(int32_t(tag))) return 0;
    this->_CheckBound(width);
    return _FetchLe(width, where);
  }
  uint64_t _GetId(uint32_t tag, unsigned width, const char* where, const char* noun) {
    if (!_GetAndVerifyType(int32_t(tag))) IMPL::IsxfThrowVoid(where, noun);
    if (width == 0) return 0;
    this->_CheckBound(width);
    return _FetchLe(width, where);
  }

  template <class C>
  uint64_t _GetCountedBuf(C* buffer, uint32_t capacity) {
    typedef IMPL::IsxfCounted<C> P;
    if (!_GetAndVerifyType(int32_t(P::kTag))) {
      if (P::kTerm && buffer && capacity) buffer[0] = C(0);
      return 0;
    }
    this->_CheckBound(4);
    uint32_t bytes = _FetchU32(P::Where());
    if (buffer) {
      uint64_t room = uint64_t(capacity) * sizeof(C);
      if (P::kTerm ? bytes >= room : bytes > room) IMPL::IsxfThrowSmallBuffer(P::Where(), bytes, room);
    }
    this->_CheckBound(bytes);
    if (!buffer) {
      IMPL::IsxfSkip(this->m_pStream, bytes, P::Where());
      return 0;
    }
    if (P::kTerm) buffer[bytes / sizeof(C)] = C(0);
    IMPL::IsxfFetch(this->m_pStream, buffer, bytes, P::Where());
    // a trailing part of a wide unit gives way to the terminator
    if (P::kTerm) buffer[bytes / sizeof(C)] = C(0);
    return bytes / sizeof(C);
  }

  template <class S>
  void _GetCountedObj(S& out) {
    typedef typename S::value_type C;
    typedef IMPL::IsxfCounted<C> P;
    if (!_GetAndVerifyType(int32_t(P::kTag))) {
      P::Void(out);
      return;
    }
    this->_CheckBound(4);
    uint64_t bytes = _FetchU32(P::Where());
    this->_CheckBound(bytes);
    uint64_t known = IMPL::IsxfKnownLeft(this->m_pStream);
    if (bytes > known) IMPL::IsxfThrowTruncated(P::Where(), bytes, known);
    uint64_t room = known == UINT64_MAX ? std::min(bytes, IMPL::kIsxfFirstChunk) : bytes;
    out.set_capacity(room / sizeof(C) + P::kExtraUnits);
    uint64_t have = 0;
    while (have < bytes) {
      if (have == room) {
        room = std::min(bytes, room * 2);
        out.set_capacity(room / sizeof(C) + P::kExtraUnits);
      }
      unsigned char* body = reinterpret_cast<unsigned char*>(const_cast<C*>(out.data()));
      uint64_t got = IMPL::IsxfFetchSome(this->m_pStream, body + have, room - have);
      if (got == 0) IMPL::IsxfThrowTruncated(P::Where(), bytes, have);
      have += got;
    }
    P::Finish(out, bytes);
  }

  template <class S>
  void _GetSlice(S& out, const char* where) {
    static_assert(std::is_same<T, CByteIO>::value, "slices borrow the buffer of a CByteIO");
    typedef typename S::value_type C;
    typedef IMPL::IsxfCounted<C> P;
    if (!_GetAndVerifyType(int32_t(P::kTag))) {
      P::Void(out);
      return;
    }
    this->_CheckBound(4);
    uint64_t bytes = _FetchU32(where);
    this->_CheckBound(bytes);
    uint64_t left = this->m_pStream->GetLeft();
    if (bytes > left) IMPL::IsxfThrowTruncated(where, bytes, left);
    out.assign_borrowed(reinterpret_cast<const C*>(this->m_pStream->GetCurrent()), bytes);
    this->m_pStream->Skip(bytes);
  }

  uint32_t m_nPeek;
};

}  // namespace Vorn

#endif
