// Memory mapping of files: the mapping object that owns a descriptor and
// the counted views of mapped regions.
#include "files/files.h"
#include "TextConv/TextConv.h"
#include "process/process.h"  // ReadProcMap: the files/process knot

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <vector>

namespace Vorn {

namespace {

// Texts of mmap's errno for SetupMapView; kMunmapErrs serves _Release, kCloseErrs the destructor
// and kMsyncErrs Flush.
const ErrText kMmapErrs[] = {
    {EBADF, "invalid descriptor"},
    {ENOMEM, "insufficient memory"},
    {EACCES, "access denied"},
    {ENODEV, "the device of the file does not support memory mapping"},
    {EINVAL, "invalid size, address, or flags argument"},
    {EMFILE, "too many mapped regions"},
    {EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
    {EOPNOTSUPP, "the request flags does not supported in this system"},
    {0, nullptr}};

const ErrText kMunmapErrs[] = {{EINVAL, "invalid address or size"}, {0, nullptr}};

const ErrText kCloseErrs[] = {
    {EIO, "io error occurred"}, {EBADF, "invalid file descriptor"}, {0, nullptr}};

const ErrText kMsyncErrs[] = {
    {EBUSY, "some or all of the addresses range are locked"},
    {EINVAL, "invalid address or size"},
    {ENOMEM, "address space out-of-range"},
    {0, nullptr}};

// The value is passed as unsigned int, so format must expect one, as "%#x" does:
// PROT_READ|PROT_WRITE gives "0x3".
stringEx Printf(const char* format, uint64_t value) {
  char buf[40];
  snprintf(buf, sizeof buf, format, static_cast<unsigned>(value));
  return stringEx(buf);
}

stringEx Pointer(const void* p) {
  char buf[40];
  snprintf(buf, sizeof buf, "%p", p);
  return stringEx(buf);
}

// Open flags that let mmap grant the view's access: PROT_WRITE alone gives O_WRONLY, PROT_READ
// with or without PROT_EXEC gives O_RDONLY, and every other value, kMapCopyOnWrite and
// PROT_READ|PROT_WRITE among them, gives O_RDWR.
int OpenFlagsOf(int access) {
  if (access == PROT_WRITE) return O_WRONLY;
  if (access == PROT_READ || access == (PROT_READ | PROT_EXEC)) return O_RDONLY;
  return O_RDWR;
}

}  // namespace

// ---- views ----------------------------------------------------------------------

CFileMapping::CView::CView(void* address, size_t length)
    : m_pAddress(address), m_nLength(length), m_pnCount(new int32_t(1)) {}

// The copy shares the region and its counter; the atomic increment lets handles in several threads
// copy and release one region. A null counter is copied as null and counts nothing.
CFileMapping::CView::CView(const CView& other) VN_NOTHROW : m_pAddress(other.m_pAddress),
                                                            m_nLength(other.m_nLength),
                                                            m_pnCount(other.m_pnCount) {
  if (m_pnCount) __atomic_add_fetch(m_pnCount, 1, __ATOMIC_ACQ_REL);
}

CFileMapping::CView& CFileMapping::CView::operator=(const CView& other) VN_THROWS(fmppExp) {
  // Returns before releasing when both handles view the same address and length, so assigning a
  // handle to itself does not drop the region's last share before taking it again.
  if (m_pAddress == other.m_pAddress && m_nLength == other.m_nLength) return *this;
  // Released before the other's share is taken: if the unmap throws, this handle's counter is
  // already null and nothing of the other was counted.
  _Release();
  if (other.m_pnCount) __atomic_add_fetch(other.m_pnCount, 1, __ATOMIC_ACQ_REL);
  m_pAddress = other.m_pAddress;
  m_nLength = other.m_nLength;
  m_pnCount = other.m_pnCount;
  return *this;
}

// An unmap failure leaves the destructor only while no other exception unwinds; during unwinding
// it is dropped, as a second exception would end the program.
CFileMapping::CView::~CView() VN_DTOR_THROWS {
  try {
    _Release();
  } catch (const fmppExp&) {
    if (!std::uncaught_exception()) throw;
  }
}

void CFileMapping::CView::_Release() VN_THROWS(fmppExp) {
  int32_t* count = m_pnCount;
  // This handle lets go of its share whatever happens below: it never
  // touches the counter again.
  m_pnCount = nullptr;
  // fetch_sub returns the value before the decrement, so only the holder that sees 1 frees the
  // counter and unmaps. Two copies: the first release sees 2 and returns, the second sees 1 and
  // unmaps.
  if (!count || __atomic_fetch_sub(count, 1, __ATOMIC_ACQ_REL) != 1) return;
  // The counter is freed before munmap, so a failed unmap loses no memory; address and length stay
  // in the handle for the message.
  delete count;
  if (::munmap(m_pAddress, m_nLength) == 0) return;
  const int err = errno;
  throw fmppExp(CExpMsg("CFileMapping::CView::_Release", "failed unmap file view")
                    .Add("address", Pointer(m_pAddress))
                    .AddU("size", m_nLength)
                    .AddSysError(err, kMunmapErrs)
                    .Str(),
                kFmppErrUnmapView);
}

void CFileMapping::CView::Flush() VN_THROWS(fmppExp) {
  // With MS_SYNC, msync returns only after the view's changed pages have been written to the file.
  if (::msync(m_pAddress, m_nLength, MS_SYNC) == 0) return;
  const int err = errno;
  throw fmppExp(CExpMsg("CFileMapping::CView::Flush", "failed flush view to file")
                    .Add("view addr", Pointer(m_pAddress))
                    .AddU("view size", m_nLength)
                    .Add("sys error code", static_cast<int64_t>(err))
                    .Add("sys error desc", CExpMsg::SysErrorDesc(err, kMsyncErrs))
                    .Str(),
                kFmppErrFlushView);
}

// kMapCopyOnWrite gives a private, readable and writable mapping whose writes never reach the
// file; any other access is used as PROT bits of a shared mapping. offset goes to mmap unchanged,
// which refuses one that is not a multiple of the page size; hint is only a hint, as MAP_FIXED is
// not set.
CFileMapping::CView SetupMapView(int fd, int64_t& offset, size_t length, int access,
                                 void* hint) VN_THROWS(fmppExp) {
  int prot, flags;
  if (access == kMapCopyOnWrite) {
    prot = PROT_READ | PROT_WRITE;
    flags = MAP_PRIVATE;
  } else {
    prot = access;
    flags = MAP_SHARED;
  }
  void* addr = ::mmap(hint, length, prot, flags, fd, static_cast<off_t>(offset));
  if (addr == MAP_FAILED) {
    const int err = errno;
    throw fmppExp(CExpMsg("SetupMapView", "failed create file view")
                      .AddU("size", length)
                      .Add("address arg", Pointer(hint))
                      .Add("protection", Printf("%#x", static_cast<uint32_t>(prot)))
                      .Add("flags", Printf("%#x", static_cast<uint32_t>(flags)))
                      .AddSysError(err, kMmapErrs)
                      .Str(),
                  kFmppErrMapView);
  }
  // Making the view allocates its counter, which may throw; the region is unmapped then, so a
  // failed wrap leaves nothing mapped.
  try {
    return CFileMapping::CView(addr, length);
  } catch (...) {
    ::munmap(addr, length);
    throw;
  }
}

// ---- mapping object -------------------------------------------------------------

CFileMapping::CFileMapping(int fd) VN_THROWS(fmppExp) : m_nFd(-1) {
  // The mapping owns a duplicate, so closing it never closes the caller's descriptor; when dup
  // fails the constructor throws and no destructor runs.
  const int dup = IMPL::FilesDup(fd);
  if (dup < 0) {
    const int err = errno;
    throw fmppExp(CExpMsg("CFileMapping::CFileMapping", "failed create file mapping")
                      .AddSysError(err, IMPL::kFilesDupErrs)
                      .Str(),
                  kFmppErrCreate);
  }
  m_nFd = dup;
}

namespace {
// Wraps a failed path conversion or open as kFmppErrOpen, naming the path and nesting the cause.
fmppExp OpenFailure(const stringEx& path, const sysfileExp& e) {
  return fmppExp(CExpMsg("CFileMapping::CFileMapping", "error open file mapping")
                     .Add("file path", path)
                     .Nested(e)
                     .Str(),
                 kFmppErrOpen);
}

stringEx NarrowSysPath(const stringEx& path) {
  try {
    return IMPL::FilesNarrowToSys(path);
  } catch (const sysfileExp& e) {
    throw OpenFailure(path, e);
  }
}

stringEx WideSysPath(const wstringEx& path) {
  try {
    return IMPL::FilesWideToSys(path);
  } catch (const sysfileExp& e) {
    throw OpenFailure(WCToSys(path), e);
  }
}
}  // namespace

void CFileMapping::OpenSys(const stringEx& sysPath, int access) VN_THROWS(fmppExp) {
  try {
    // Opened without waiting: the open of a FIFO would wait for its other
    // end, and there is nothing in one to map.
    m_nFd = PosixOpenFile(sysPath.c_str(), static_cast<uint32_t>(OpenFlagsOf(access) | O_NONBLOCK),
                          0, kShareNone, 0, 0);
    // Clears O_NONBLOCK again, so later i/o on the descriptor blocks as usual; a failed F_GETFL
    // leaves the flag set. kShareNone means no flock is taken.
    const int fl = ::fcntl(m_nFd, F_GETFL);
    if (fl != -1) ::fcntl(m_nFd, F_SETFL, fl & ~O_NONBLOCK);
  } catch (const sysfileExp& e) {
    throw OpenFailure(sysPath, e);
  }
}

// The conversion here runs outside NarrowSysPath, so its failure leaves as sysfileExp, not as
// fmppExp.
CFileMapping::CFileMapping(const char* path, int access) VN_THROWS(fmppExp) : m_nFd(-1) {
  OpenSys(IMPL::FilesNarrowToSys(stringEx(path)), access);
}

CFileMapping::CFileMapping(const stringEx& path, int access) VN_THROWS(fmppExp) : m_nFd(-1) {
  OpenSys(NarrowSysPath(path), access);
}

CFileMapping::CFileMapping(const wchar_t* path, int access) VN_THROWS(fmppExp) : m_nFd(-1) {
  OpenSys(WideSysPath(wstringEx::attach(path)), access);
}

CFileMapping::CFileMapping(const wstringEx& path, int access) VN_THROWS(fmppExp) : m_nFd(-1) {
  OpenSys(WideSysPath(path), access);
}

// Runs only for an object whose constructor finished, so m_nFd is always an open descriptor here.
CFileMapping::~CFileMapping() VN_DTOR_THROWS {
  // Made once: Linux releases the descriptor even when close is interrupted.
  if (::close(m_nFd) == 0 || errno == EINTR) return;
  const int err = errno;
  if (std::uncaught_exception()) return;
  throw fmppExp(CExpMsg("CSysFile::__Close", "error close file descriptor")
                    .Add("sys error", static_cast<int64_t>(err))
                    .Add("error desc", CExpMsg::SysErrorDesc(err, kCloseErrs))
                    .Str(),
                kFmppErrClose);
}

// The file's descriptor is duplicated, so the CSysFile stays open and separate; a closed file
// passes -1, dup fails and kFmppErrCreate is thrown.
CRefPtr<CFileMapping> CFileMapping::Create(const CSysFile& file) VN_THROWS(fmppExp) {
  return CRefPtr<CFileMapping>(new CFileMapping(file.GetFd()));
}

CFileMapping::CView CFileMapping::MapView(int64_t& offset, size_t length, int access,
                                          void* hint) VN_THROWS(fmppExp) {
  // Every view maps through this object's descriptor, under SetupMapView's rules.
  return SetupMapView(m_nFd, offset, length, access, hint);
}

// Maps one byte at offset 0 for reading and looks in the process's map listing for the entry whose
// range [start, end) holds that address. The probe is unmapped when it leaves scope; a descriptor
// that mmap will not map for reading throws kFmppErrMapView.
stringEx CFileMapping::GetFileName() VN_THROWS(fmppExp) {
  int64_t offset = 0;
  CView probe = SetupMapView(m_nFd, offset, 1, PROT_READ, nullptr);
  const uint64_t at = reinterpret_cast<uintptr_t>(probe.GetAddress());
  try {
    std::vector<PROC_MAP_ENTRY> entries;
    ReadProcMap(entries, static_cast<int>(::getpid()));
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].m_nStart <= at && at < entries[i].m_nEnd) return entries[i].m_strPath;
    throw fmppExp(CExpMsg("CFileMapping::GetFileName", "failed get file name of current mapping")
                      .Add("error desc", "mapping not found")
                      .Str(),
                  kFmppErrFileName);
  } catch (const vnExp& e) {
    // Any vnExp thrown while the listing is read is nested under kFmppErrFileName.
    throw fmppExp(CExpMsg("CFileMapping::GetFileName", "failed get file name of current mapping")
                      .Nested(e)
                      .Str(),
                  kFmppErrFileName);
  }
}

}  // namespace Vorn
