// ISXF, the tagged binary field format: isxfExp, tags, CISXFBasic,
// CISXFWriter and CISXFReader (see serial.h).
#ifndef VORN_SERIAL_SERIAL_ISXF_H
#define VORN_SERIAL_SERIAL_ISXF_H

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
#include "serial/serial_streams.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Exception
// ---------------------------------------------------------------------------

VN_DECLARE_EXP(isxfExp, ioExp);
enum : uint32_t {
  kIsxfErrType = 1,        // a field of another kind, or void where not allowed
  kIsxfErrBound = 2,       // a budget or a caller's buffer exceeded
  kIsxfErrTag = 3,         // a tag that no field kind has
  kIsxfErrShort = 4        // the source ended inside a field, or the sink took no more
};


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

}  // namespace Vorn

// The device access the templates below call.
#include "serial/serial_impl.h"

namespace Vorn {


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
