// Named shared-memory objects and their views.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "TextConv/TextConv.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn {

namespace {

const mode_t kMode = IMPL::kNamedMode;

const ErrText kOpenErrs[] = {
    {ENOENT, "the shared memory object does not exist"},
    {EACCES, "access denied"},
    {EEXIST, "the shared memory object already exists"},
    {EINVAL, "unsupport name"},
    {ENFILE, "too many shared memory objects are currently open in the system"},
    {EMFILE, "too many file descriptors are currently in use by this process"},
    {ENOSPC, "there is insufficient space for the creation of the new shared memory object"},
    {ENOTSUP, "the request mode does not supported"},
    {ENAMETOOLONG, "name is too long"},
    {EISDIR, "the name is a folder"},
    {0, nullptr}};
const ErrText kSizeErrs[] = {
    {EIO, "io error to the file system"},
    {EBADF, "invalid smo descriptor"},
    {EINVAL, "invalid size or there is no write permission"},
    {EFBIG, "size too big"},
    {EROFS, "the path resides on a read-only file system"},
    {0, nullptr}};
const ErrText kMapErrs[] = {
    {EBADF, "invalid descriptor"},
    {ENOMEM, "insufficient memory"},
    {EACCES, "access denied"},
    {ENODEV, "the device of the descriptor does not support memory mapping"},
    {EINVAL, "invalid size, address, or flags argument"},
    {EMFILE, "too many mapped regions"},
    {EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
    {ENOTSUP, "the request flags does not supported in this system"},
    {0, nullptr}};
const ErrText kCloseErrs[] = {
    {EIO, "io error occurred"}, {EBADF, "invalid smo descriptor"}, {0, nullptr}};
const ErrText kRemoveErrs[] = {
    {EACCES, "access denied"}, {ENAMETOOLONG, "name is too long"}, {0, nullptr}};
const ErrText kUnmapErrs[] = {{EINVAL, "invalid address or size"}, {0, nullptr}};

stringEx Printf(const char* format, uint64_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), format, static_cast<unsigned long>(value));
  return stringEx(buf);
}

stringEx PrintPtr(const void* p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return stringEx(buf);
}

// The open flags, mapping protection and mapping flags of an access value.
struct Access {
  int openFlags;
  int protection;
  int mapFlags;
};

Access AccessOf(uint32_t access) {
  switch (access) {
    case 1:
    case 5:
      return {O_RDONLY, int(access), MAP_SHARED};
    case 2:
      return {O_WRONLY, 2, MAP_SHARED};
    case kShMemPrivate:
      return {O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE};
    default:
      return {O_RDWR, int(access), MAP_SHARED};
  }
}

CExpMsg OpenMsg(const char* where, const char* what, const stringEx& name, int32_t flags) {
  CExpMsg msg(where, what);
  msg.Add("smo name", name).Add("flag", Printf("%#lx", uint32_t(flags))).Add("access mode",
                                                                               Printf("%#lo", kMode));
  return msg;
}

// Never waits at the open (a FIFO under the name): what was opened is
// checked first.
int OpenObject(const stringEx& name, int32_t flags) {
  return RetryInterrupted([&] { return shm_open(name.c_str(), IMPL::NoWaitFlags(flags), kMode); });
}

// A name holding a NUL, which the system would cut there, is refused.
void PrepareName(stringEx& name, const char* where, uint32_t code) {
  if (IMPL::PrepareSysName(name)) return;
  throw shmemExp(CExpMsg(where, "the shared memory object's name holds a NUL")
                     .Add("smo name", name)
                     .AddSysError(EINVAL, IMPL::kNulNameErrs)
                     .Str(),
                 code);
}

[[noreturn]] void ThrowRefused(const char* where, const stringEx& name, int err, uint32_t code) {
  throw shmemExp(CExpMsg(where, err == EPERM ? "the shared memory object belongs to another user"
                                             : "the shared memory object is refused")
                     .Add("smo name", name)
                     .AddSysError(err, IMPL::kForeignErrs)
                     .Str(),
                 code);
}

// An object the caller does not own is refused: its owner could truncate it
// under the caller's mapping or write what the caller trusts.
// Once accepted, the descriptor gets the caller's own flags back.
void RefuseForeign(int fd, const char* where, const stringEx& name, int32_t flags, uint32_t code) {
  const int err = IMPL::ForeignObject(fd);
  if (err == 0) {
    const int flagsErr = IMPL::KeepCallersFlags(fd, flags);
    if (flagsErr == 0) return;
    close(fd);
    throw shmemExp(OpenMsg(where, "failed set the flags of shared memory object", name, flags)
                       .AddSysError(flagsErr)
                       .Str(),
                   code);
  }
  close(fd);
  ThrowRefused(where, name, err, code);
}

[[noreturn]] void ThrowUnconvertible(const char* where, const wchar_t* name) {
  throw shmemExp(CExpMsg(where, "the name does not convert exactly to the system encoding")
                     .Add("smo name", WCToSys(wstringEx(name)))
                     .Str(),
                 kShMemErrOpen);
}

// The map failure: the descriptor is closed (and a created object removed)
// before it is thrown.
[[noreturn]] void ThrowMapFailure(int err, int fd, const stringEx& removeName, uint64_t size,
                                  uint32_t access, void* hint) {
  const Access a = AccessOf(access);
  CloseAndRemoveSharedMemoryObject(fd, removeName);
  throw shmemExp(CExpMsg("SetupMapView", "failed create memory view")
                     .AddU("size", size)
                     .Add("address arg", PrintPtr(hint))
                     .Add("protection", Printf("%#lx", uint32_t(a.protection)))
                     .Add("flags", Printf("%#lx", uint32_t(a.mapFlags)))
                     .AddSysError(err, kMapErrs)
                     .Str(),
                 kShMemErrMap);
}

void* SetupMapView(int fd, const stringEx& removeName, uint64_t size, uint32_t access,
                   void* hint) {
  const Access a = AccessOf(access);
  void* p = mmap(hint, size, a.protection, a.mapFlags, fd, 0);
  if (p != MAP_FAILED) return p;
  ThrowMapFailure(errno, fd, removeName, size, access, hint);
}

uint64_t ObjectSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

// A view reaching past the end of an existing object would fault when
// touched there, so the mapping step refuses it as an invalid size. An
// object still of length 0 may be one whose creator has yet to size it.
void CheckExistingSize(int fd, uint64_t size, uint32_t access, void* hint) {
  if (ObjectSize(fd) == 0) IMPL::PollUntil([fd] { return ObjectSize(fd) != 0; }, IMPL::kSetUpWaitMs);
  if (ObjectSize(fd) < size) ThrowMapFailure(EINVAL, fd, g_emptyStringEx, size, access, hint);
}

}  // namespace

bool CreateSharedMemoryObject(int& fd, stringEx& name, int32_t flags, int64_t size)
    VN_THROWS(shmemExp) {
  fd = -1;
  PrepareName(name, "CreateSharedMemoryObject", kShMemErrCreate);
  for (;;) {
    int f = OpenObject(name, flags);
    if (f != -1) {
      RefuseForeign(f, "CreateSharedMemoryObject", name, flags, kShMemErrOpen);
      fd = f;
      return false;
    }
    const int openErr = errno;
    // A symbolic link under the name (the open does not follow it), or a
    // FIFO without a reader, is refused as such, not as the name that exists.
    if (openErr == ELOOP || openErr == ENXIO)
      ThrowRefused("CreateSharedMemoryObject", name, openErr, kShMemErrOpen);
    if (openErr != ENOENT)
      throw shmemExp(OpenMsg("CreateSharedMemoryObject", "failed create shared memory object", name,
                             flags)
                         .AddSysError(openErr, kOpenErrs)
                         .Str(),
                     kShMemErrCreate);
    // Exclusive, so that of several processes racing on a missing name
    // exactly one becomes the creator; the others go back to opening.
    const int32_t createFlags = flags | O_CREAT | O_EXCL;
    f = OpenObject(name, createFlags);
    if (f == -1) {
      const int err = errno;
      if (err == EEXIST) continue;
      throw shmemExp(OpenMsg("CreateSharedMemoryObject", "failed create shared memory object", name,
                             createFlags)
                         .AddSysError(err, kOpenErrs)
                         .Str(),
                     kShMemErrCreate);
    }
    fd = f;
    break;
  }
  // Its owner's only, whatever the umask left of the mode.
  int err = IMPL::KeepCallersFlags(fd, flags);
  if (err == 0 && fchmod(fd, kMode) != 0) err = errno;
  if (err != 0) {
    close(fd);
    shm_unlink(name.c_str());
    fd = -1;
    throw shmemExp(OpenMsg("CreateSharedMemoryObject", "failed set the mode of shared memory object",
                           name, flags | O_CREAT | O_EXCL)
                       .AddSysError(err)
                       .Str(),
                   kShMemErrCreate);
  }
  if (size > 0) {
    if (RetryInterrupted([&] { return ftruncate(fd, off_t(size)); }) == -1) {
      const int sizeErr = errno;
      close(fd);
      shm_unlink(name.c_str());
      fd = -1;
      throw shmemExp(OpenMsg("CreateSharedMemoryObject", "failed set the size of shared memory object",
                             name, flags | O_CREAT | O_EXCL)
                         .Add("smo size", size)
                         .AddSysError(sizeErr, kSizeErrs)
                         .Str(),
                     kShMemErrCreate);
    }
  }
  return true;
}

uint64_t OpenSharedMemoryObject(int& fd, stringEx& name, int32_t flags) VN_THROWS(shmemExp) {
  fd = -1;
  PrepareName(name, "OpenSharedMemoryObject", kShMemErrOpen);
  const int f = OpenObject(name, flags);
  if (f == -1 && (errno == ELOOP || errno == ENXIO))
    ThrowRefused("OpenSharedMemoryObject", name, errno, kShMemErrOpen);
  if (f == -1)
    throw shmemExp(OpenMsg("OpenSharedMemoryObject", "failed create shared memory object", name, flags)
                       .AddSysError(errno, kOpenErrs)
                       .Str(),
                   kShMemErrOpen);
  RefuseForeign(f, "OpenSharedMemoryObject", name, flags, kShMemErrOpen);
  struct stat st;
  if (fstat(f, &st) != 0) {
    const int err = errno;
    close(f);
    throw shmemExp(CExpMsg("OpenSharedMemoryObject", "failed retrive shared memory object's state")
                       .Add("smo name", name)
                       .AddSysError(err)
                       .Str(),
                   kShMemErrOpen);
  }
  fd = f;
  return uint64_t(st.st_size);
}

void CloseAndRemoveSharedMemoryObject(int fd, const stringEx& name) VN_THROWS(shmemExp) {
  // A refused name leaves the descriptor open too: nothing is done.
  stringEx sysName(name);
  if (!name.empty()) PrepareName(sysName, "CloseAndRemoveSharedMemoryObject", kShMemErrClose);
  // No retry on EINTR: on this system the descriptor is closed all the same,
  // and a second close could hit a descriptor another thread just opened.
  if (close(fd) != 0 && errno != EINTR) {
    throw shmemExp(CExpMsg("CloseAndRemoveSharedMemoryObject", "failed close shared memory object")
                       .Add("smo name", name)
                       .AddSysError(errno, kCloseErrs)
                       .Str(),
                   kShMemErrClose);
  }
  if (name.empty()) return;
  if (shm_unlink(sysName.c_str()) != 0 && errno != ENOENT) {
    throw shmemExp(CExpMsg("CloseAndRemoveSharedMemoryObject", "failed remove shared memory object")
                       .Add("smo name", name)
                       .AddSysError(errno, kRemoveErrs)
                       .Str(),
                   kShMemErrClose);
  }
}

void CShMem::_Create(stringEx name, uint64_t size, uint32_t access, void* hint)
    VN_THROWS(shmemExp) {
  if (CreateSharedMemoryObject(m_fd, name, AccessOf(access).openFlags, int64_t(size))) {
    m_strName = name;
    m_creatorPid = getpid();
  } else
    CheckExistingSize(m_fd, size, access, hint);
  m_pAddress = SetupMapView(m_fd, m_strName, size, access, hint);
  m_nSize = size;
}

void CShMem::_Open(stringEx name, uint32_t access, void* hint) VN_THROWS(shmemExp) {
  const uint64_t size = OpenSharedMemoryObject(m_fd, name, AccessOf(access).openFlags);
  m_pAddress = SetupMapView(m_fd, g_emptyStringEx, size, access, hint);
  m_nSize = size;
}

CShMem::CShMem(const char* name, uint64_t size, uint32_t access, void* hint) VN_THROWS(shmemExp)
    : m_fd(-1), m_pAddress(nullptr), m_nSize(0), m_creatorPid(0) {
  _Create(stringEx(name), size, access, hint);
}

CShMem::CShMem(const wchar_t* name, uint64_t size, uint32_t access, void* hint)
    VN_THROWS(shmemExp)
    : m_fd(-1), m_pAddress(nullptr), m_nSize(0), m_creatorPid(0) {
  stringEx sys;
  if (!IMPL::WideSysName(name, sys)) ThrowUnconvertible("CShMem::CShMem", name);
  _Create(sys, size, access, hint);
}

CShMem::CShMem(const char* name, uint32_t access, void* hint) VN_THROWS(shmemExp)
    : m_fd(-1), m_pAddress(nullptr), m_nSize(0), m_creatorPid(0) {
  _Open(stringEx(name), access, hint);
}

CShMem::CShMem(const wchar_t* name, uint32_t access, void* hint) VN_THROWS(shmemExp)
    : m_fd(-1), m_pAddress(nullptr), m_nSize(0), m_creatorPid(0) {
  stringEx sys;
  if (!IMPL::WideSysName(name, sys)) ThrowUnconvertible("CShMem::CShMem", name);
  _Open(sys, access, hint);
}

// A child that inherited the view is no creator: the name is its parent's.
bool CShMem::IsCreator() const VN_NOTHROW {
  return !m_strName.empty() && m_creatorPid == getpid();
}

const stringEx& CShMem::GetName() const VN_NOTHROW {
  return IsCreator() ? m_strName : g_emptyStringEx;
}

CShMem::~CShMem() VN_DTOR_THROWS {
  const stringEx& name = GetName();
  if (munmap(m_pAddress, m_nSize) == 0) {
    if (std::uncaught_exception()) {
      try {
        CloseAndRemoveSharedMemoryObject(m_fd, name);
      } catch (...) {
      }
    } else {
      CloseAndRemoveSharedMemoryObject(m_fd, name);
    }
    return;
  }
  const int err = errno;
  try {
    CloseAndRemoveSharedMemoryObject(m_fd, name);
  } catch (...) {
  }
  if (std::uncaught_exception()) return;
  throw shmemExp(CExpMsg("CShMem::~CShMem", "failed unmap shared memory object")
                     .Add("address", PrintPtr(m_pAddress))
                     .AddU("size", m_nSize)
                     .AddSysError(err, kUnmapErrs)
                     .Str(),
                 kShMemErrClose);
}

}  // namespace Vorn
