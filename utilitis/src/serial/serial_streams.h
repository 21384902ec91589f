// Data streams: data objects, in-memory devices, CPeriodFile, the generic
// and the buffered seekable streams (see serial.h).
#ifndef VORN_SERIAL_SERIAL_STREAMS_H
#define VORN_SERIAL_SERIAL_STREAMS_H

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
#include "serial/byteorder_impl.h"

namespace Vorn {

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

// Hands the sink the bytes from data + done up to n, asking again after
// every short count; done counts the bytes taken, also when the sink throws.
// False, with done short of n, when a call took nothing.
bool SinkWriteAll(TDataSink& sink, const void* data, uint64_t n, uint64_t& done);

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


}  // namespace Vorn

#endif
