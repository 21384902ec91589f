// Counted handle over a stdio stream.
#include "files/files.h"
#include "TextConv/TextConv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <exception>


namespace Vorn {

namespace {

// The last line of every message: the system's text for err, its separator
// lined up with pad extra blanks after the label.
stringEx WithSysLine(const stringEx& head, int err, size_t pad = 0) {
  // Example with pad 7: the head, then a new line holding "  system error is", seven blanks, " : "
  // and strerror's text. The seven blanks line up the " : " with the 22-character label "pos from
  // begin of file".
  stringEx msg(head);
  msg.append("\n  system error is");
  msg.append(pad, ' ');
  msg.append(" : ").append(strerror(err));
  return msg;
}

// The message is CExpMsg's text for where and what, followed by the system line for err. The
// caller picks the code, for example kCFileErrRead or kCFileErrWrite.
cfileExp Error(const char* where, const char* what, int err, uint32_t code) {
  return cfileExp(WithSysLine(CExpMsg(where, what).Str(), err), code);
}

// Every seek failure carries the requested offset as "position" and the code kCFileErrSeek,
// whichever origin was used.
cfileExp SeekError(const char* where, long offset, int err) {
  return cfileExp(
      WithSysLine(CExpMsg(where, "error occur when seeking").Add("position", int64_t(offset)).Str(),
                  err),
      kCFileErrSeek);
}

}  // namespace

// The copy shares the stream and its counter. A copy of an empty handle (null counter) stays empty
// and counts nothing.
CCFile::CCFile(const CCFile& other) VN_NOTHROW : m_pFile(other.m_pFile),
                                                 m_pnRefCount(other.m_pnRefCount) {
  if (m_pnRefCount) __atomic_add_fetch(m_pnRefCount, 1, __ATOMIC_ACQ_REL);
}

// A close failure leaves the destructor only when no other exception is unwinding; during
// unwinding it is dropped.
CCFile::~CCFile() VN_DTOR_THROWS {
  try {
    Release();
  } catch (const cfileExp&) {
    if (!std::uncaught_exception()) throw;
  }
}

// Both fields are read first, so the handle can be cleared before anything else happens. A null
// counter means an empty handle, and nothing is done.
void CCFile::Release() VN_THROWS(cfileExp) {
  FILE* f = m_pFile;
  uint64_t* count = m_pnRefCount;
  if (!count) return;
  // Other handles still share the stream: this one only detaches, and the stream stays open.
  if (__atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL) != 0) {
    m_pFile = nullptr;
    m_pnRefCount = nullptr;
    return;
  }
  delete count;
  // The last holder clears its fields before closing. A close that throws still leaves the handle
  // empty, so the stream is never closed twice.
  m_pFile = nullptr;
  m_pnRefCount = nullptr;
  __Close(f);
}

void CCFile::__Close(FILE* stream) VN_THROWS(cfileExp) {
  if (!stream) return;
  if (::fclose(stream) == 0) return;
  // fclose gives up the stream even when it fails, so skipping the throw during unwinding loses
  // nothing but the report.
  if (std::uncaught_exception()) return;
  throw Error("CCFile::__Close", "failed close file", errno, kCFileErrClose);
}

namespace {
cfileExp OpenFailure(const stringEx& name, const char* mode, int err,
                     const vnExp* cause = nullptr) {
  CExpMsg m("CCFile::Open", "failed open file");
  m.Separator(" : ")
      .Add("file name", name)
      .Add("opening mode", mode)
      .Add("system error is", strerror(err));
  if (cause) m.Nested(*cause);
  return cfileExp(m.Str(), kCFileErrOpen);
}
}  // namespace

void CCFile::Open(const char* name, const char* mode) VN_THROWS(cfileExp) {
  FILE* f = ::fopen(name, mode);
  // errno is saved at once, before Release or the allocation can change it; the failure report at
  // 392 uses this saved value.
  const int openErr = errno;
  // When fopen fails on a handle that holds a stream, the old stream is still released. The handle
  // is then empty when the failure is thrown.
  if (f != m_pFile) {
    try {
      Release();
    } catch (const cfileExp&) {
      // The old stream's close failure is what the caller hears of; the
      // new stream is not kept.
      if (f) ::fclose(f);
      throw;
    }
    if (f) {
      try {
        // The counter is made before f is stored. If the allocation fails, f is closed, and the
        // handle stays empty, since Release has already cleared it.
        m_pnRefCount = new uint64_t(1);
      } catch (...) {
        ::fclose(f);
        throw;
      }
      m_pFile = f;
    }
  }
  if (!f) throw OpenFailure(IMPL::FilesNarrowToSys(stringEx(name)), mode, openErr);
}

void CCFile::Open(const wchar_t* name, const wchar_t* mode) VN_THROWS(cfileExp) {
  Open(wstringEx::attach(name), wstringEx::attach(mode));
}

void CCFile::Open(const stringEx& name, const stringEx& mode) VN_THROWS(cfileExp) {
  stringEx sysMode;
  // When terminated_name fails on the mode, the open is reported with an empty mode and EINVAL,
  // and no file is opened.
  if (!mode.terminated_name(sysMode)) throw OpenFailure(name, "", EINVAL);
  stringEx sysName;
  try {
    sysName = IMPL::FilesNarrowToSys(name);
  } catch (const sysfileExp& e) {
    // A name that cannot be turned into the system form is reported as EINVAL, with the conversion
    // error nested in the message.
    throw OpenFailure(name, sysMode.c_str(), EINVAL, &e);
  }
  Open(sysName.c_str(), sysMode.c_str());
}

void CCFile::Open(const wstringEx& name, const wstringEx& mode) VN_THROWS(cfileExp) {
  // Cut to its low byte, L"r\u012b" would read "r+": a mode is ASCII.
  for (size_t i = 0; i < mode.size(); ++i)
    if (mode[i] == 0 || static_cast<uint32_t>(mode[i]) > 0x7f)
      throw OpenFailure(WCToSys(name), "", EINVAL);
  stringEx narrowMode;
  // Each unit has already been checked to be ASCII, so this narrowing keeps every character as it
  // is.
  narrowMode.AppendCast(mode);
  stringEx sysName;
  try {
    sysName = IMPL::FilesWideToSys(name);
  } catch (const sysfileExp& e) {
    // A wide name that cannot be converted is reported as EILSEQ, with the conversion error
    // nested.
    throw OpenFailure(WCToSys(name), narrowMode.c_str(), EILSEQ, &e);
  }
  Open(sysName.c_str(), narrowMode.c_str());
}

uint64_t CCFile::Read(void* buffer, uint64_t count) VN_THROWS(cfileExp) {
  // A short count at end of file is returned as is; only the stream's error flag makes this throw.
  const size_t got = ::fread(buffer, 1, static_cast<size_t>(count), m_pFile);
  if (::ferror(m_pFile)) throw Error("CCFile::Read", "failed reading file", errno, kCFileErrRead);
  return got;
}

uint64_t CCFile::Write(const void* data, uint64_t count) VN_THROWS(cfileExp) {
  const size_t put = ::fwrite(data, 1, static_cast<size_t>(count), m_pFile);
  // Any short write throws. On success put equals count, so the requested count is returned.
  if (put < count) throw Error("CCFile::Write", "error occur when writing", errno, kCFileErrWrite);
  return count;
}

void CCFile::Flush() VN_THROWS(cfileExp) {
  if (::fflush(m_pFile) == EOF)
    throw Error("CCFile::Flush", "failed flush buffer", errno, kCFileErrFlush);
}

void CCFile::SetBufOption(int mode, uint64_t size, char* buffer) VN_THROWS(cfileExp) {
  // setvbuf only works on a stream before any other operation on it; a refusal is reported with
  // the mode and size.
  if (::setvbuf(m_pFile, buffer, mode, static_cast<size_t>(size)) == 0) return;
  const int err = errno;
  // Lined up with the system line below them.
  throw cfileExp(WithSysLine(CExpMsg("CCFile::SetBufOption", "failed set buffer")
                                 .Add("mode           ", int64_t(mode))
                                 .AddU("buf size       ", size)
                                 .Str(),
                             err),
                 kCFileErrSetBuf);
}

void CCFile::SeekBegin(long offset) VN_THROWS(cfileExp) {
  if (::fseek(m_pFile, offset, SEEK_SET) != 0) throw SeekError("CCFile::SeekBegin", offset, errno);
}

void CCFile::SeekCurrent(long offset) VN_THROWS(cfileExp) {
  if (::fseek(m_pFile, offset, SEEK_CUR) != 0)
    throw SeekError("CCFile::SeekCurrent", offset, errno);
}

void CCFile::SeekEnd(long offset) VN_THROWS(cfileExp) {
  if (::fseek(m_pFile, offset, SEEK_END) != 0) throw SeekError("CCFile::SeekEnd", offset, errno);
}

long CCFile::GetCurrentPos() VN_THROWS(cfileExp) {
  const long pos = ::ftell(m_pFile);
  // ftell returns -1 only on failure.
  if (pos == -1)
    throw Error("CCFile::GetCurrentPos", "failed get current position", errno, kCFileErrGetPos);
  return pos;
}

void CCFile::LargeSeekBegin(int64_t position) VN_THROWS(cfileExp) {
  // glibc's position is a byte offset plus a conversion state: set the
  // offset through the 64-bit seek, which is what fsetpos does with it.
  if (::fseeko(m_pFile, static_cast<off_t>(position), SEEK_SET) == 0) return;
  const int err = errno;
  throw cfileExp(
      WithSysLine(CExpMsg("CCFile::LargeSeekBegin", "failed set file position")
                      .Add("pos from begin of file", position)
                      .Str(),
                  err, 7),
      kCFileErrSeek);
}

int64_t CCFile::LargeGetCurrentPos() VN_THROWS(cfileExp) {
  const off_t pos = ::ftello(m_pFile);
  if (pos == -1)
    throw Error("CCFile::LargeGetCurrentPos", "failed get current position", errno,
                kCFileErrGetPos);
  return static_cast<int64_t>(pos);
}

// Example: at offset 10 of a 100-byte file, this returns 100 and goes back to 10. If a step
// throws, the position may be left at the end.
long CCFile::GetLength() VN_THROWS(cfileExp) {
  const long here = GetCurrentPos();
  SeekEnd(0);
  const long length = GetCurrentPos();
  SeekBegin(here);
  return length;
}

bool CCFile::IsEof() VN_NOTHROW { return ::feof(m_pFile) != 0; }

void CCFile::ClearError() VN_NOTHROW { ::clearerr(m_pFile); }

char CCFile::GetChar() VN_THROWS(cfileExp) {
  // At end of file fgetc gives EOF without setting the error flag, so (char)EOF comes back. Only
  // IsEof tells it apart from a real byte.
  const int c = ::fgetc(m_pFile);
  if (::ferror(m_pFile))
    throw Error("CCFile::GetChar", "failed getting char", errno, kCFileErrRead);
  return static_cast<char>(c);
}

char CCFile::GetTChar() VN_THROWS(cfileExp) {
  const int c = ::fgetc(m_pFile);
  if (::ferror(m_pFile))
    throw Error("CCFile::GetTChar", "failed getting char", errno, kCFileErrRead);
  return static_cast<char>(c);
}

wint_t CCFile::GetWChar() VN_THROWS(cfileExp) {
  // At end of file this returns WEOF without throwing.
  const wint_t c = ::fgetwc(m_pFile);
  if (::ferror(m_pFile))
    throw Error("CCFile::GetWChar", "failed getting char", errno, kCFileErrRead);
  return c;
}

void CCFile::PutChar(char c) VN_THROWS(cfileExp) {
  if (::fputc(c, m_pFile) == EOF)
    throw Error("CCFile::PutChar", "failed putting char", errno, kCFileErrWrite);
}

void CCFile::PutTChar(char c) VN_THROWS(cfileExp) {
  if (::fputc(c, m_pFile) == EOF)
    throw Error("CCFile::PutTChar", "failed putting char", errno, kCFileErrWrite);
}

void CCFile::PutWChar(wchar_t c) VN_THROWS(cfileExp) {
  if (::fputwc(c, m_pFile) == WEOF)
    throw Error("CCFile::PutWChar", "failed putting char", errno, kCFileErrWrite);
}

void CCFile::UnGetChar(char c) VN_THROWS(cfileExp) {
  // A c that compares equal to EOF is not pushed back, and nothing is reported.
  if (c == EOF) return;
  // A byte is pushed back as itself: ungetc takes it as unsigned char.
  if (::ungetc(static_cast<unsigned char>(c), m_pFile) == EOF)
    throw Error("CCFile::UnGetChar", "failed unget char", errno, kCFileErrUnGet);
}

void CCFile::UnGetTChar(char c) VN_THROWS(cfileExp) {
  if (c == EOF) return;
  if (::ungetc(static_cast<unsigned char>(c), m_pFile) == EOF)
    throw Error("CCFile::UnGetTChar", "failed unget char", errno, kCFileErrUnGet);
}

void CCFile::UnGetWChar(wchar_t c) VN_THROWS(cfileExp) {
  if (static_cast<wint_t>(c) == WEOF) return;
  // ungetwc returns the character it pushed back; any other result counts as a failure.
  if (::ungetwc(static_cast<wint_t>(c), m_pFile) != static_cast<wint_t>(c))
    throw Error("CCFile::UnGetWChar", "failed unget char", errno, kCFileErrUnGet);
}

}  // namespace Vorn
