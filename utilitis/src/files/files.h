// Files and directories.
//
// Families, in the order of this header:
//   exceptions         dirExp (directories), sysfileExp (file handle)
//   file handle        CSysFile: open family, console forms, copies, close
//   file i/o           read, write, position, size, truncate, flush, times
//   record locks       byte-range locks of an open file
//   CDir frame         the directory object and its relations
//   path algebra       normalise, absolute/relative, full paths, common and
//                      relative paths
//   directories        working, home and system directories
//   path status        stat, attributes, file and directory tests
//   whole files        CDir::ReadFile / CDir::WriteFile
//   (directory objects, path parts, listings, copy/move/remove follow in
//    the CDir section marked for them)
#ifndef VORN_FILES_FILES_H
#define VORN_FILES_FILES_H

#include "strings/strings.h"
#include "strings/exspec.h"
#include "misc/misc.h"
#include "time/time.h"

#include <stdint.h>
#include <stddef.h>
#include <sys/stat.h>

namespace Vorn {

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

// CDir and the module's directory-level free functions (PosixStat).
VN_DECLARE_EXP(dirExp, ioExp);

// CSysFile and its free functions; pipeExp of process control derives from it.
VN_DECLARE_EXP(sysfileExp, fileExp);

// ---------------------------------------------------------------------------
// File handle
// ---------------------------------------------------------------------------

// Share modes of the open family: a non-waiting flock taken right after open.
enum {
  kShareNone = 0,
  kShareRead = 1,       // LOCK_SH
  kShareExclusive = 2   // LOCK_EX
};

// Console types of CSysFile::Open(int).
enum { kConsoleIn = 0, kConsoleOut = 1, kConsoleErr = 2 };

// Counted handle over a descriptor and the path it was opened with. Copies
// share the descriptor; the last counted holder closes it. Console handles
// and disclaimed handles hold their descriptor without a count and never
// close it.
class CSysFile {
 public:
  CSysFile() VN_NOTHROW;
  CSysFile(const CSysFile& other) VN_NOTHROW;
  // Opens an existing file (no create flags, permission 0666).
  CSysFile(const stringEx& name, uint32_t access, uint32_t share,
           uint32_t extra) VN_THROWS(sysfileExp);
  ~CSysFile() VN_DTOR_THROWS;
  // Shares the other's descriptor, releasing the one held before.
  CSysFile& operator=(const CSysFile& other) VN_THROWS(sysfileExp);

  // -- open family --
  // The name is made absolute (CDir::ConvToFullPath) before it is opened.
  void Open(const stringEx& name, uint32_t access, uint32_t create,
            uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp);
  void Open(const wstringEx& name, uint32_t access, uint32_t create,
            uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp);
  // Console form: 0 stdin, 1 stdout, 2 stderr, held without a count.
  void Open(int consoleType) VN_THROWS(sysfileExp);
  // The path is opened as given, not made absolute.
  void OpenPath(const stringEx& path, uint32_t access, uint32_t create,
                uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp);
  void OpenPath(const wstringEx& path, uint32_t access, uint32_t create,
                uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp);

  void Close() VN_THROWS(sysfileExp);
  // Hands the descriptor to the caller; only the sole counted holder may.
  int Disclaim() VN_THROWS(sysfileExp);
  CSysFile Duplicate() const VN_THROWS(sysfileExp);
  stringEx GetPath() const VN_NOTHROW;
  // The descriptor held, -1 when closed.
  int GetFd() const VN_NOTHROW { return static_cast<int>(m_nFd); }
  bool IsOpen() const VN_NOTHROW { return m_nFd >= 0; }

  static void __Close(int fd) VN_THROWS(sysfileExp);

  // -- file i/o: one system call each; short transfers are returned --
  size_t Read(void* buffer, size_t count) VN_THROWS(sysfileExp);
  size_t Write(const void* data, size_t count) VN_THROWS(sysfileExp);
  int64_t GetPosition() VN_THROWS(sysfileExp);
  void SeekFromBegin(const int64_t& offset) VN_THROWS(sysfileExp);
  void SeekFromCurrent(const int64_t& offset) VN_THROWS(sysfileExp);
  void SeekFromEnd(const int64_t& offset) VN_THROWS(sysfileExp);
  int64_t GetSize() VN_THROWS(sysfileExp);
  void ResizeToCurrentPos() VN_THROWS(sysfileExp);
  void Flush() VN_THROWS(sysfileExp);
  // Whole seconds, less the local zone offset; creation is always invalid.
  void GetTime(CTime* creation, CTime* access, CTime* modification)
      VN_THROWS(timeExp, sysfileExp);
  // On the stored path; a missing time keeps the file's own; creation unused.
  void SetTime(const CTime* creation, const CTime* access, const CTime* modification)
      VN_THROWS(timeExp, sysfileExp);

  // -- record locks (fcntl, per process and file) --
  // type F_RDLCK or F_WRLCK; length 0 reaches to the end of the file.
  void Lock(const int64_t& start, const int64_t& length, int16_t type)
      VN_THROWS(sysfileExp);
  bool TryLock(const int64_t& start, const int64_t& length, int16_t type)
      VN_THROWS(sysfileExp);
  void Unlock(const int64_t& start, const int64_t& length) VN_THROWS(sysfileExp);

 private:
  void Release();
  void Attach(int fd);

  int64_t m_nFd;
  int64_t* m_pnRefCount;
  stringEx m_strPath;
};

// Opens with the share lock taken and close-on-exec set; nothing stays open
// when it throws.
int PosixOpenFile(const char* path, uint32_t access, uint32_t create,
                  uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp);
// Non-waiting flock; closes the descriptor before it throws.
void SetShareMode(int fd, uint32_t share, const char* path);
int64_t PosixSeekFile(int fd, int64_t offset, int origin) VN_THROWS(sysfileExp);
// False when another process holds a conflicting lock and wait is false.
bool PosixLockFile(int fd, const int64_t& start, const int64_t& length,
                   int16_t type, bool wait) VN_THROWS(sysfileExp);
void PosixUnlockFile(int fd, const int64_t& start, const int64_t& length)
    VN_THROWS(sysfileExp);

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

// One directory path; most operations are static and work on path text.
class CDir {
 public:
  // -- frame --
  CDir() VN_NOTHROW {}

  // Relations on the path texts (the file system is not consulted).
  bool IsSameDir(const CDir& other) const VN_NOTHROW;
  bool IsOtherDir(const CDir& other) const VN_NOTHROW;
  bool IsWithin(const CDir& other) const VN_NOTHROW;
  bool IsStrictlyWithin(const CDir& other) const VN_NOTHROW;
  bool Contains(const CDir& other) const VN_NOTHROW;
  bool StrictlyContains(const CDir& other) const VN_NOTHROW;

  static char GetPathSepChar() VN_NOTHROW { return '/'; }
  static stringEx GetPathSep();

  // -- path algebra --
  // Backslashes become "/", a trailing run of "/" becomes one.
  static stringEx NormalizePath(const stringEx& path);
  static stringEx NormalizeDirPath(const stringEx& path);
  static void TrimPathSep(stringEx& path);
  static bool IsAbsolutePath(const stringEx& path);
  static bool IsRelativePath(const stringEx& path);
  // The directory "~/" stands for: HOME ending with "/", "/" when unset.
  static stringEx ExpandHome();
  // Absolute, no ".", ".." or empty segments; symbolic links untouched.
  static void ConvToFullPath(stringEx& path) VN_THROWS(dirExp);
  stringEx GetCommonPath(const stringEx& path) const VN_THROWS(dirExp);
  // Common directory of two paths, the second made full first.
  static stringEx GetCommonPath(const stringEx& first, const stringEx& second)
      VN_THROWS(dirExp);
  void ConvToRelativePath(stringEx& path) const VN_THROWS(dirExp);
  void MakeRelativePath(stringEx& path) const VN_THROWS(dirExp) {
    ConvToRelativePath(path);
  }
  static bool HasFileExt(const stringEx& path) VN_THROWS(dirExp);

  // -- working, home and system directories (all end with "/") --
  static stringEx GetPwd() VN_THROWS(dirExp);
  static void SetPwd(const stringEx& dir) VN_THROWS(dirExp);
  static stringEx GetHomeDir();
  static stringEx GetSysConfDir();

  // -- path status and attributes (stat follows symbolic links) --
  static uint32_t GetAttributes(const stringEx& path) VN_THROWS(dirExp);
  static void SetAttributes(const stringEx& path, uint32_t mode) VN_THROWS(dirExp);
  static bool IsFile(const stringEx& path) VN_NOTHROW;
  static bool IsDir(const stringEx& path) VN_NOTHROW;
  static bool IsExecutable(const stringEx& path) VN_NOTHROW;

  // -- whole files, under non-waiting share locks --
  // Regular files only. The output is emptied first.
  static void ReadFile(const stringEx& path, byteEx& out) VN_THROWS(fileExp, dirExp);
  static void ReadFile(const stringEx& path, stringEx& out) VN_THROWS(fileExp, dirExp);
  static void ReadFile(const stringEx& path, wstringEx& out) VN_THROWS(fileExp, dirExp);
  // Replaces (or appends to) the file in place; room is reserved before the
  // old bytes are overwritten, so a full device leaves them intact.
  static void WriteFile(const stringEx& path, const byteEx& data, bool flush = false,
                        bool append = false) VN_THROWS(fileExp, dirExp);
  static void WriteFile(const stringEx& path, const stringEx& data, bool flush = false,
                        bool append = false) VN_THROWS(fileExp, dirExp);
  static void WriteFile(const stringEx& path, const wstringEx& data, bool flush = false,
                        bool append = false) VN_THROWS(fileExp, dirExp);

  // -- directory objects, path parts, enumeration, listings, copy/move/remove --

  // The bound directory: absolute, normalised, ending with "/"; empty while
  // the object is unbound.
  stringEx m_strPath;
};

// Separator strings (borrowed literals): "/", "//", backslash and "/".
extern const stringEx g_strPathSep;
extern const stringEx g_strDoublePathSep;
extern const stringEx g_strPathSepSet;

// stat with the module's errno texts (dirExp 21).
void PosixStat(const char* path, struct stat& st) VN_THROWS(dirExp);

// ---------------------------------------------------------------------------
// Platform layer of the module
// ---------------------------------------------------------------------------
namespace IMPL {
// Names in the system encoding (narrow text is taken to be in it already).
stringEx FilesNarrowToSys(const stringEx& name);
stringEx FilesWideToSys(const wstringEx& name);
// Debug record of the file handle (inert while no log is current).
void FilesDebugLog(const char* category, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Reserves [offset, offset + length) of a regular file without writing it:
// 0 when reserved, EOPNOTSUPP when the file system cannot, else the errno.
int ReserveFileSpace(int fd, int64_t offset, int64_t length);
// The read (7) and write (9, 34 for EPIPE) failures of CSysFile.
sysfileExp FilesReadError(const stringEx& path, int err);
sysfileExp FilesWriteError(const stringEx& path, int err);
}  // namespace IMPL

}  // namespace Vorn

#endif
