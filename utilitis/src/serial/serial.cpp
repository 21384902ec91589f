// Data objects, the growth of CByteIO, CPeriodFile, the device loops of the
// ISXF reader and writer, and the ISXF failure messages.
#include "serial/serial.h"
#include "serial/serial_impl.h"

namespace Vorn {

// ---- data objects ------------------------------------------------------------

IDataObject::~IDataObject() VN_DTOR_THROWS {}
// The reserved slots here return fixed answers (0 for the counters, -1 for ReservedF, nothing for
// the void ones), and a derived device that does not override them keeps these.
int64_t IDataObject::ReservedA() { return 0; }
int64_t IDataObject::ReservedB() { return 0; }
int64_t IDataObject::ReservedC() { return 0; }
// IsClosed is defined through the virtual IsOpen, so a device overrides IsOpen alone and the two
// answers always agree.
bool IDataObject::IsClosed() { return !IsOpen(); }
void IDataObject::ReservedD() {}
void IDataObject::ReservedE() {}
int32_t IDataObject::ReservedF() { return -1; }
const char* IDataObject::GetTypeName() { return "Unknown Data Object"; }
void IDataObject::ReservedG() {}

TDataSource::~TDataSource() VN_DTOR_THROWS {}
int64_t TDataSource::ReservedA() { return 0; }
int64_t TDataSource::ReservedB() { return 0; }
int64_t TDataSource::ReservedC() { return 0; }
const char* TDataSource::GetTypeName() { return "Unknown Data Source"; }
// A plain source cannot look ahead: Peek reports 0 bytes and leaves the buffer untouched, while
// TSeekableSource overrides it by reading and seeking back.
uint64_t TDataSource::Peek(void*, uint64_t) { return 0; }

TDataSink::~TDataSink() VN_DTOR_THROWS {}
int64_t TDataSink::ReservedA() { return 0; }
int64_t TDataSink::ReservedB() { return 0; }
int64_t TDataSink::ReservedC() { return 0; }
const char* TDataSink::GetTypeName() { return "Unknown Data Sink"; }

// A device may take part of a write (a full disk, a signal during a pipe
// write): the rest is offered again.
bool SinkWriteAll(TDataSink& sink, const void* data, uint64_t n, uint64_t& done) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // done is the count already taken, and one above n is clamped so n - done cannot wrap. For
  // example, with n=10 and done=4, Writes taking 3 and 3 bring done to 7 and then 10. A Write of 0
  // returns false, leaving done as the count reached.
  if (done > n) done = n;
  while (done < n) {
    const uint64_t w = sink.Write(p + done, n - done);
    if (w == 0) return false;
    // A sink reporting more than asked is counted only up to n, so done never passes n.
    done += std::min(w, n - done);
  }
  return true;
}

ISeekableObj::~ISeekableObj() VN_DTOR_THROWS {}

TSeekableSource::~TSeekableSource() VN_DTOR_THROWS {}
int64_t TSeekableSource::ReservedA() { return 0; }
int64_t TSeekableSource::ReservedB() { return 0; }
int64_t TSeekableSource::ReservedC() { return 0; }
const char* TSeekableSource::GetTypeName() { return "Unknown Seekable Data Source"; }

uint64_t TSeekableSource::Peek(void* buffer, uint64_t count) {
  uint64_t n = Read(buffer, count);
  // The seek goes back by the count actually read, not the count asked: reading 5 of 8 moves back
  // 5, and the position ends where it started.
  int64_t back = -int64_t(n);
  static_cast<ISeekableObj*>(this)->SeekFromCurrent(back);
  return n;
}

TSeekableSink::~TSeekableSink() VN_DTOR_THROWS {}
int64_t TSeekableSink::ReservedA() { return 0; }
int64_t TSeekableSink::ReservedB() { return 0; }
int64_t TSeekableSink::ReservedC() { return 0; }
const char* TSeekableSink::GetTypeName() { return "Unknown Seekable Data Sink"; }

// ---- CByteIO -------------------------------------------------------------------

// Slow path of a store: growth to exactly the store's end, a private body
// for a shared or borrowed one, and zeros over a gap left by a seek.
unsigned char* CByteIO::_Grow(uint64_t n) {
  byteEx& b = *m_pBuffer;
  uint64_t pos = m_nPosition;
  // An end of pos + n past 64 bits is reported as an allocation failure before any size is
  // computed.
  if (n > UINT64_MAX - pos) throw std::bad_alloc();
  uint64_t need = pos + n;
  // own is false for a body with no count pointer or a shared one. Either goes through
  // set_capacity even when its capacity already suffices.
  bool own = b._count_ptr() && !b.is_shared();
  if (!own || need > b.capacity()) b.set_capacity(need);
  unsigned char* data = const_cast<unsigned char*>(b.data());
  // A gap left by a seek past the size is zeroed: with size 4 and pos 7, bytes 4..6 become 0. The
  // bytes from pos on are left for the caller to fill.
  if (pos > b.size()) memset(data + b.size(), 0, pos - b.size());
  return data + pos;
}

// ---- CPeriodFile -----------------------------------------------------------------

CPeriodFile::CPeriodFile() VN_NOTHROW : m_nPeriodKind(0),
                                        m_nPeriodLength(0),
                                        m_nFlags(0),
                                        m_nPeriodStart(0),
                                        m_nReserved() {}

// Copies the CSysFile part of file and starts every period field at zero, as the default
// constructor does.
CPeriodFile::CPeriodFile(const CSysFile& file) VN_NOTHROW : CSysFile(file),
                                                            m_nPeriodKind(0),
                                                            m_nPeriodLength(0),
                                                            m_nFlags(0),
                                                            m_nPeriodStart(0),
                                                            m_nReserved() {}

// ---- stream instances ----------------------------------------------------------

template class CGenericSeekableSource<CSysFile>;
// Explicit instantiations compile these stream and device pairs here, so other units need only the
// declarations.
template class CGenericSeekableSource<CByteIO>;
template class CGenericSeekableSink<CSysFile>;
template class CGenericSeekableSink<CByteIO>;
template class CBufferedSeekableSource<CSysFile>;
template class CBufferedSeekableSink<CSysFile>;
template class CBufferedSeekableSink<CPeriodFile>;

namespace IMPL {

// Thrown with kSysFileErrWrite when a write makes no progress; left is the byte count still
// unwritten.
void ThrowStalledWrite(const char* where, const stringEx& path, uint64_t left) {
  throw sysfileExp(CExpMsg(where, "failed writing file: nothing written")
                       .Add("file path", path)
                       .AddU("bytes left", left)
                       .Str(),
                   kSysFileErrWrite);
}

// ---- device loops of the reader and writer ---------------------------------------

void SourceReadRest(TDataSource* s, unsigned char* p, uint64_t n, uint64_t got,
                    const char* where) {
  // got is what the first Read delivered, clamped to n. Read then repeats until n bytes arrive,
  // and a Read of 0 throws kIsxfErrShort: with n=8 and got=3, it reports expected 8, available 3.
  if (got > n) got = n;
  while (got < n) {
    uint64_t r = s->Read(p + got, n - got);
    if (r == 0) IsxfThrowTruncated(where, n, got);
    got += std::min(r, n - got);
  }
}

// done is what the first Write took. SinkWriteAll offers the rest, and a stall throws with n and
// the count reached.
void SinkWriteRest(TDataSink* s, const unsigned char* p, uint64_t n, uint64_t done) {
  if (!SinkWriteAll(*s, p, n, done)) IsxfThrowShortWrite(n, done);
}

// through a fixed buffer on the stack: nothing is allocated for what is skipped
void SourceSkip(TDataSource* s, uint64_t n, const char* where) {
  // Each Read asks for at most 384 bytes, so skipping 1000 takes at least three reads (384, 384,
  // 232). The result is clamped to c, so done never passes n.
  unsigned char chunk[384];
  uint64_t done = 0;
  while (done < n) {
    uint64_t c = std::min<uint64_t>(n - done, sizeof chunk);
    uint64_t r = std::min(s->Read(chunk, c), c);
    if (r == 0) IsxfThrowTruncated(where, n, done);
    done += r;
  }
}

// ---- failures ------------------------------------------------------------------

// The bound after the charge, exact: before - charge can lie below the
// range of a signed 64-bit number.
void IsxfThrowBound(uint64_t charge, int64_t before) {
  // The difference is taken in 128 bits: before -5 with a charge of UINT64_MAX lies near -1.8e19,
  // below INT64_MIN.
  __int128 after = __int128(before) - __int128(charge);
  stringEx text;
  if (after >= 0) {
    text.AppendUInt(uint64_t(after), 10);
  } else {
    // A negative bound is printed by hand: its magnitude's digits are produced least significant
    // first, then appended in reverse after the minus sign. 48 places cover the at most 39 digits
    // of a 128-bit magnitude.
    unsigned __int128 mag = (unsigned __int128)(-after);
    char digits[48];
    size_t n = 0;
    do {
      digits[n++] = char('0' + int(mag % 10));
      mag /= 10;
    } while (mag);
    text.append("-");
    while (n) text.append(size_t(1), digits[--n]);
  }
  throw isxfExp(CExpMsg("CISXFBasic::_CheckBound", "buffer overflow")
                    .AddU("expected size", charge)
                    .Add("check bound", text)
                    .Str(),
                kIsxfErrBound);
}

void IsxfThrowType(int32_t expected, uint32_t real) {
  // Both kinds are widened to int64_t, so the signed expected and the unsigned real appear as
  // their values.
  throw isxfExp(CExpMsg("CISXFReader::_GetAndVerifyType", "wrong data type")
                    .Add("expected", int64_t(expected))
                    .Add("real", int64_t(real))
                    .Str(),
                kIsxfErrType);
}

void IsxfThrowVoid(const char* where, const char* noun) {
  stringEx what(noun);
  // The message is the noun followed by " can't be void", raised under kIsxfErrType (code 1).
  what.append(" can't be void");
  throw isxfExp(CExpMsg(where, what.c_str()).Str(), kIsxfErrType);
}

namespace {

// The failures that name two sizes.
[[noreturn]] void ThrowSizes(const char* where, const char* what, const char* label1,
                             uint64_t size1, const char* label2, uint64_t size2, uint32_t code) {
  // One builder for the two-size failures: where, what, two labelled unsigned sizes and the code.
  throw isxfExp(CExpMsg(where, what).AddU(label1, size1).AddU(label2, size2).Str(), code);
}

}  // namespace

void IsxfThrowSmallBuffer(const char* where, uint64_t requested, uint64_t supplied) {
  // Raised under kIsxfErrBound (code 2) with the size asked for and the size the caller gave.
  ThrowSizes(where, "overflow: buffer too small", "requested size", requested, "user supplied",
             supplied, kIsxfErrBound);
}

void IsxfThrowUnknown(uint32_t tag) {
  // The tag is widened to int64_t for the message and raised under kIsxfErrTag (code 3).
  throw isxfExp(
      CExpMsg("CISXFReader::IgnoreNext", "unknown data type").Add("type", int64_t(tag)).Str(),
      kIsxfErrTag);
}

void IsxfThrowTruncated(const char* where, uint64_t expected, uint64_t delivered) {
  // Raised under kIsxfErrShort (code 4), naming the field's declared length and the bytes that
  // arrived.
  ThrowSizes(where, "unexpected end of data", "expected size", expected, "available", delivered,
             kIsxfErrShort);
}

void IsxfThrowShortWrite(uint64_t expected, uint64_t written) {
  // The location is fixed to the writer's store, whatever member was writing.
  ThrowSizes("CISXFWriter::_Store", "data sink took no more bytes", "expected size", expected,
             "written", written, kIsxfErrShort);
}

void IsxfThrowTooLong(const char* where, uint64_t length, uint64_t limit) {
  // Raised under kIsxfErrBound (code 2) with the value's length and the limit it exceeded.
  ThrowSizes(where, "overflow: value too long", "length", length, "limit", limit, kIsxfErrBound);
}

}  // namespace IMPL
}  // namespace Vorn
