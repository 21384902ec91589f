// Internal: the ISXF reader's and writer's failures and device access, one
// overload per device kind. serial_isxf.h includes it after the tags, which
// it uses; reach it through serial/serial.h.
#ifndef VORN_SERIAL_SERIAL_IMPL_H
#define VORN_SERIAL_SERIAL_IMPL_H

#include <stdint.h>

#include "serial/serial_streams.h"

namespace Vorn {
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

// exactly n bytes, or kIsxfErrShort naming where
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
}  // namespace Vorn

#endif
