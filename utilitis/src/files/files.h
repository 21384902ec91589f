// Files and directories.
//
// Families, in the order of this header:
//   exceptions         dirExp (directories), sysfileExp (file handle),
//                      fmppExp, cfileExp, each with its codes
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
//   relative forms     CDir::ResolvePath and the ...Rel members
//   regex listings     CDir::GetAllFilesRegEx, CDir::GetAllSubDirsRegEx
//   temporary names    CDir::GetTempDir, GenTempFilePath, GenTempFileName,
//                      CreateTempFile (the safe, exclusive form)
//   directory trees    CDir::TransferDir, DuplicateDir, ContainsPath
//   tree walks         CTreeWalk, CTreeVisitor, CTreeEntry: walks through
//                      held folder descriptors
//   backups            CDir::BackupFile, RestoreBackupFile
//   file systems       CDir::GetSpaceInfo, GetStorageTopology, GetMountPoints
//   links              CDir::MakeSymbolicLink, MakeHardLink
//   file mapping       CFileMapping, CFileMapping::CView, SetupMapView (fmppExp)
//   stdio streams      CCFile (cfileExp)
//   own writers        ReserveFileSpace, FilesWriteError, FilesWriteMsg: for a program that
//                      writes a file's bytes itself
//   file logger        the code of log.h's CSysFileLogger (sysfile_logger.cpp)
//
// Reach: what each call that opens a file by name may do there, for a
// caller that hands it a path in a folder others may write.
// Every call hands the system exactly the path's units (a slice of a
// longer text is copied and terminated first); a wide path without an exact
// form in the system encoding is refused (EILSEQ), never narrowed; a path
// holding a NUL is refused (EINVAL), never cut at it.
//   CSysFile::Open, OpenPath, the CSysFile constructor, PosixOpenFile
//                      open(2) with the caller's flags as given: a link is
//                      followed unless O_NOFOLLOW is among them; the open of
//                      a FIFO or a device waits for its other end unless
//                      O_NONBLOCK is; O_TRUNC with write access and a share
//                      lock cuts the file only under an exclusive lock
//                      (with kShareRead taken for the cut, then shared
//                      again: a reader's lock refuses the open, nothing
//                      cut); kShareNone takes no lock, and its O_TRUNC cuts
//                      at the open; a read-only open with O_TRUNC is
//                      refused (the system would cut it at the open, before
//                      any lock, and its descriptor cannot); O_CREAT without
//                      O_EXCL also creates at the far end of a dangling link.
//   CDir::ReadFile     follows a link; never waits; regular files only.
//   CDir::WriteFile    follows a link to an existing file; a missing file is
//                      made only anew (O_CREAT|O_EXCL|O_NOFOLLOW, 0666 less
//                      the umask), so a link that leads nowhere is refused;
//                      never waits; regular files only; cuts the old content
//                      only under its exclusive lock, once room is reserved.
//                      CCsvWriter::Attach(path) (csv.h) opens as this does
//                      (a FIFO or a device too, never waited for),
//                      the one rule of every call that writes by name.
//   CDir::DuplicateFile
//                      follows a link to the source and, with overwrite, a
//                      link of the caller's or root's to an existing target
//                      (on only through such links: another user's link
//                      there is refused, naming it and its owner), which
//                      is written in place (its
//                      inode, other names, mode and owner kept) and cut
//                      only under the exclusive lock: an overwrite cut
//                      short leaves the target cut, as cp does. A new
//                      target is written whole under a random name of its
//                      own beside it (O_CREAT|O_EXCL|O_NOFOLLOW, born 0600)
//                      and only then renamed (or linked) to the target's
//                      name, replacing nothing: a copy cut short leaves no
//                      cut file under that name, only the random one. A
//                      link that leads nowhere is refused; never waits;
//                      regular files only.
//   CDir::BackupFile   follows a link to the file; each backup is written
//                      whole under a random name of its own in the folder
//                      (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), then linked (or
//                      renamed without replacing) to its backup name: a name
//                      in use is left alone, and no backup name ever holds
//                      a cut copy; takes no lock on the backup; never waits.
//   CDir::TransferFile renames; a link as source gives its file the target's
//                      name; across file systems the copy is made only anew,
//                      under a random name beside the target, and renamed
//                      over it; never waits; truncates nothing. The source
//                      is removed (by its folder, opened once) only while it
//                      is the file checked first, by device and inode.
//   CDir::SetAttributes
//                      chmod(2) of the path: follows a link, as chmod does,
//                      and sets the mode of the file or folder it leads to
//                      (a link that leads nowhere fails, ENOENT).
//   CDir::RemoveFileFull, TransferFileFull
//                      the retry opens the folder once (O_DIRECTORY|
//                      O_NOFOLLOW: a link there gets no retry) and changes
//                      its mode through that descriptor only; root gets no
//                      retry. The removal's retry judges the name there as
//                      RemoveFile does (a folder or a link that leads
//                      nowhere is left, one whose end cannot be looked up
//                      fails). The move's retry itself goes by the paths.
//   CDir::RemoveDir, DuplicateDir, TransferDir
//                      walk the tree through descriptors (CTreeWalk): each
//                      folder opened O_DIRECTORY|O_NOFOLLOW relative to the
//                      folder held open that listed it, and every entry
//                      judged (fstatat, no link followed) and removed,
//                      moved, copied or opened relative to it, never again
//                      by its path: a folder renamed away and replaced with
//                      a link during the walk leads nowhere (the call fails
//                      or acts on the folder it holds). Only the folder the
//                      caller names is trusted as given. A listing that
//                      cannot be read for another reason than the caller's
//                      rights (no descriptor left, EIO) fails the call. A
//                      removal removes a link itself. A move moves a link
//                      as the link, replacing nothing; a copy follows only
//                      the caller's and root's links, and those only
//                      through the caller's and root's links (another
//                      user's, one reached through hers, or one leading
//                      nowhere, is not copied; one that cannot be followed
//                      for another reason, no descriptor left or EIO,
//                      fails the call). Each file as
//                      DuplicateFile and TransferFile do, in the folders
//                      held: a new copy is written whole under a name of
//                      its own and then given its name; a link at a target
//                      is not followed. Each folder made anew (0700) is
//                      filled only when, opened, it is still the caller's
//                      own, private and empty (another user who may write
//                      the target's folder cannot put hers in its place),
//                      and while it is the caller's own and private,
//                      then given its group, ACL and mode (a move also its
//                      owner) from the very folder read, through the
//                      descriptors. A copy builds each new folder under a
//                      name of its own beside its final one (name + ".vn"
//                      + 16 hex digits + ".tmp", the name left out where
//                      it would pass 255 bytes) and renames it in only
//                      when it is whole: a copy that fails (an error, a
//                      full disk) removes the private folders it made (by
//                      device and inode) before it throws; one killed
//                      leaves no folder under a final name, only such
//                      private ones, 0700, beside the target or, for a
//                      copy that overwrites, inside it (with the file it
//                      was writing, under a private *.vn<hex>.tmp name
//                      too). The same call again (overwrite or not) makes
//                      the tree a fresh copy makes beside those private
//                      names, which stay, the caller's to remove. A folder
//                      found at a
//                      target is refused (a copy that overwrites fills one
//                      of the caller's own as it is, its mode kept: the
//                      very folder judged, at each level, opened without
//                      following a link put in its place since; below the
//                      target named, a link where a folder goes is refused
//                      as a link). A copy that cannot
//                      name a folder removes only the folder it made
//                      (device and inode), never what is under its own
//                      name by then. A
//                      move cut short leaves its new folders 0700 under
//                      their final names, the rest still in the source.
//   CDir::CreateTempFile
//                      only anew (O_CREAT|O_EXCL: never through a link), 0600.
//   CDir::GenTempFilePath, GenTempFileName
//                      make nothing: a name free when checked, which anyone
//                      may take before the caller opens it.
//   CDir::MakeSymbolicLink (a launcher script)
//                      written whole under a random name of its own beside
//                      the path (O_CREAT|O_EXCL|O_NOFOLLOW), given its mode,
//                      flushed to the disk, then renamed over the path: whatever was there (a
//                      link, a file of several names) is replaced, never
//                      written through.
//   CFileMapping(path) follows a link; never creates or cuts; never waits.
//   CCFile::Open       fopen(3) as asked: follows a link; waits for a FIFO's
//                      other end; "w" and "w+" cut the file at the open (no
//                      lock is taken) and, like "a", create a missing file,
//                      also at the far end of a dangling link.
#ifndef VORN_FILES_FILES_H
#define VORN_FILES_FILES_H

#include "strings/strings.h"
#include "strings/exspec.h"
#include "misc/misc.h"
#include "sync/sync.h"
#include "time/time.h"

#include <errno.h>
#include <stdint.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <stdio.h>
#include <wchar.h>

#include <cxxabi.h>

#include <vector>

#include "text/text_regex.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

// CDir and the module's directory-level free functions (PosixStat).
VN_DECLARE_EXP(dirExp, ioExp);
enum : uint32_t {
  kDirErrInvalid = 1,      // unbound object, or its folder is gone
  kDirErrEmpty = 2,        // empty path, pattern or name
  kDirErrOpen = 3,         // the folder does not exist and is not made
  kDirErrGetAttr = 4,
  kDirErrSetAttr = 5,
  kDirErrFindInPath = 7,
  kDirErrMakeDir = 8,
  kDirErrRemoveDir = 9,
  kDirErrCopyTree = 10,
  kDirErrMoveTree = 11,
  kDirErrGetPwd = 12,
  kDirErrSetPwd = 13,
  kDirErrRemoveFile = 14,
  kDirErrCopyFile = 15,
  kDirErrMoveFile = 16,
  kDirErrReadDir = 18,     // reading or closing a listing
  kDirErrListFiles = 19,
  kDirErrListDirs = 20,
  kDirErrStat = 21,        // status and space of a path
  kDirErrSymLink = 23,
  kDirErrHardLink = 24,
  kDirErrTempFile = 25,    // CreateTempFile
  kDirErrNulInName = 26    // a path holding a NUL (EINVAL)
};

// CSysFile and its free functions; pipeExp of process control derives from it.
VN_DECLARE_EXP(sysfileExp, fileExp);
enum : uint32_t {
  kSysFileErrOpen = 4,
  kSysFileErrClose = 6,
  kSysFileErrRead = 7,
  kSysFileErrWrite = 9,
  kSysFileErrSeek = 13,
  kSysFileErrFlush = 15,
  kSysFileErrGetTime = 18,
  kSysFileErrSetTime = 19,
  kSysFileErrLock = 20,
  kSysFileErrUnlock = 22,
  kSysFileErrTruncate = 23,
  kSysFileErrBrokenPipe = 34,   // a write to a pipe without a reader
  kSysFileErrDup = 36,
  kSysFileErrDisclaim = 37
};

// CFileMapping and its views.
VN_DECLARE_EXP(fmppExp, fileExp);
enum : uint32_t {
  kFmppErrOpen = 25,      // opening the file of a path
  kFmppErrCreate = 26,    // mapping a caller's descriptor
  kFmppErrMapView = 27,
  kFmppErrUnmapView = 28,
  kFmppErrClose = 29,
  kFmppErrFlushView = 30,
  kFmppErrFileName = 31
};

// CCFile.
VN_DECLARE_EXP(cfileExp, fileExp);
enum : uint32_t {
  kCFileErrOpen = 4,
  kCFileErrClose = 6,
  kCFileErrRead = 7,
  kCFileErrWrite = 9,
  kCFileErrUnGet = 12,
  kCFileErrSeek = 13,
  kCFileErrGetPos = 14,
  kCFileErrFlush = 15,
  kCFileErrSetBuf = 16
};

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
class CPipe;
class CSysFile;
namespace IMPL {
// A pipe end adopts a descriptor it made itself and names it.
void BindPipeEnd(CPipe& end, int fd);
void NamePipeEnd(CPipe& end, const stringEx& name);
// A file of the module's own, opened relative to a held folder.
void AdoptOpenFile(CSysFile& file, int fd, const stringEx& path);
}  // namespace IMPL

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
  // Only two calls empty or shorten a file: an open (of any form, the
  // constructor's among them) given O_TRUNC, and ResizeToCurrentPos. With a
  // share lock asked and write access, O_TRUNC's emptying waits until the
  // lock is taken, so an open the lock refuses leaves the file as it was; a
  // FIFO, a terminal or an empty file is not touched. The cut is made only
  // under the exclusive lock: a kShareRead open takes it for the cut and
  // then holds the shared one, and is refused while anyone else holds a
  // lock. A read-only open given O_TRUNC is refused (sysfileExp 4):
  // open(2) would empty the file before any lock.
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
  // An interrupted read or write of a pipe, FIFO, socket or terminal is made
  // again without bound, of any other file at most kInterruptedRetries
  // times; one of the process's own terminal from a background process
  // group (a write only under TOSTOP) is not made again: it raised its
  // SIGTTIN or SIGTTOU itself and would raise it each time, so the caught
  // signal ends it with EINTR. Every failure names the file ("file path"),
  // a seek's too (a FIFO or a socket, which has no position).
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
  // On the file held open (futimens), never on the stored path, which may
  // lead elsewhere by now; a missing time keeps the file's own; creation
  // unused.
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
  friend void IMPL::BindPipeEnd(CPipe& end, int fd);
  friend void IMPL::NamePipeEnd(CPipe& end, const stringEx& name);
  friend void IMPL::AdoptOpenFile(CSysFile& file, int fd, const stringEx& path);
  void Release();
  // Release, then holds fd without a count, also when the release throws.
  void _ReleaseAndHold(int64_t fd);
  void Attach(int fd);
  // The open family after the name's conversion: sysName made absolute
  // first when makeFull.
  void _OpenSys(const stringEx& sysName, bool makeFull, uint32_t access, uint32_t create,
                uint32_t share, uint32_t perm, uint32_t extra) VN_THROWS(sysfileExp);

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
// Its failure knows no name; CSysFile's seeks give theirs.
int64_t PosixSeekFile(int fd, int64_t offset, int origin) VN_THROWS(sysfileExp);
// False when another process holds a conflicting lock and wait is false.
bool PosixLockFile(int fd, const int64_t& start, const int64_t& length,
                   int16_t type, bool wait) VN_THROWS(sysfileExp);
void PosixUnlockFile(int fd, const int64_t& start, const int64_t& length)
    VN_THROWS(sysfileExp);

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

// Cursor of a directory walk: a counted handle over an open directory
// stream. Empty before the first step and after the last; the last holder
// closes the stream (CDir::__ReleaseCookie).
class CDirCookie {
 public:
  CDirCookie() VN_NOTHROW : m_pDir(nullptr), m_pnRefCount(nullptr) {}
  CDirCookie(const CDirCookie& other) VN_NOTHROW;
  CDirCookie& operator=(const CDirCookie& other) VN_THROWS(dirExp);
  ~CDirCookie() VN_DTOR_THROWS;
  // Lets go of the stream held, then holds dir with a count of 1.
  void Set(DIR* dir) VN_THROWS(dirExp);
  // Drops this holder's count; the last one closes the stream.
  void Release() VN_THROWS(dirExp);
  DIR* Get() const VN_NOTHROW { return m_pDir; }
  bool IsEmpty() const VN_NOTHROW { return m_pDir == nullptr; }

 private:
  DIR* m_pDir;
  int64_t* m_pnRefCount;
};

// readdir once: the next record, null at the end; dirExp 18 on a read error.
struct dirent* PosixReadDir(DIR* dir);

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
  // IsFile and IsDir never fail: a path that cannot be looked up is neither.
  static uint32_t GetAttributes(const stringEx& path) VN_THROWS(dirExp);
  static void SetAttributes(const stringEx& path, uint32_t mode) VN_THROWS(dirExp);
  static bool IsFile(const stringEx& path) VN_NOTHROW;
  static bool IsDir(const stringEx& path) VN_NOTHROW;
  static bool IsExecutable(const stringEx& path) VN_NOTHROW;

  // -- whole files, under non-waiting share locks --
  // Regular files only. The output is emptied first; no room for the
  // content is std::bad_alloc.
  static void ReadFile(const stringEx& path, byteEx& out)
      VN_THROWS(fileExp, dirExp, std::bad_alloc);
  static void ReadFile(const stringEx& path, stringEx& out)
      VN_THROWS(fileExp, dirExp, std::bad_alloc);
  static void ReadFile(const stringEx& path, wstringEx& out)
      VN_THROWS(fileExp, dirExp, std::bad_alloc);
  // And the status of the file read, taken on it once open, before its
  // bytes: a caller that writes it back later can tell whether it is still
  // the file and the content read.
  static void ReadFile(const stringEx& path, byteEx& out, struct stat& st)
      VN_THROWS(fileExp, dirExp, std::bad_alloc);
  // Replaces (or appends to) the file in place; room is reserved before the
  // old bytes are overwritten, so a full device leaves them intact. A
  // missing file is made anew, never at the far end of a link.
  static void WriteFile(const stringEx& path, const byteEx& data, bool flush = false,
                        bool append = false) VN_THROWS(fileExp, dirExp);
  static void WriteFile(const stringEx& path, const stringEx& data, bool flush = false,
                        bool append = false) VN_THROWS(fileExp, dirExp);
  static void WriteFile(const stringEx& path, const wstringEx& data, bool flush = false,
                        bool append = false) VN_THROWS(fileExp, dirExp);

  // -- directory objects, path parts, enumeration, listings, copy/move/remove --
  // Binds the object to the absolute path (with a final "/"); the path is
  // emptied first, so a failed Open leaves the object unbound. create makes
  // the directory and its missing parents; noCheck binds without a test.
  void Open(const stringEx& path, bool create = false, bool noCheck = false)
      VN_THROWS(dirExp);
  // Binds to object path + subPath (always below, also for a leading "/").
  void EnterSubDir(const stringEx& subPath, bool create = false) VN_THROWS(dirExp);
  CDir OpenSubDir(const stringEx& subPath, bool create = false) const VN_THROWS(dirExp);
  CDir GetCommonDir(const stringEx& path) const VN_THROWS(dirExp);
  // mode 0777 less the umask; an existing entry of any kind counts as made.
  static void MakeDir(const stringEx& path, bool recursive) VN_THROWS(dirExp);
  void MakeDirRel(const stringEx& path, bool recursive) const VN_THROWS(dirExp);
  // Not a directory (or nothing there): nothing done; a path that cannot
  // be looked up (too long, EACCES, EIO) fails (dirExp 9); a path holding a
  // NUL is refused (dirExp 26). The tree is walked through held descriptors
  // (CTreeWalk): a link is removed, never removed through, also one put in
  // a folder's place during the walk.
  static void RemoveDir(const stringEx& path, bool removeSubFiles, bool removeSubDirs)
      VN_THROWS(dirExp);

  // One mounted file system of GetMountPoints.
  struct MountEntry {
    stringEx m_strMountPoint;  // directory path ending with "/"
    stringEx m_strDevice;
    stringEx m_strExtra;
  };

  // Path parts, in place. A path that ends with "/" or names an existing
  // directory is a directory path: no file name, the whole path as its
  // directory part (with "/"). Backslashes count as "/".
  static void GetPathFilename(stringEx& path) VN_THROWS(dirExp);
  static void GetFileExt(stringEx& path) VN_THROWS(dirExp);
  static void GetFileBaseName(stringEx& path) VN_THROWS(dirExp);
  static void GetPathDir(stringEx& path) VN_THROWS(dirExp);
  // "./name" when a file of that name is here, else the first PATH entry
  // that holds one; dirExp 7 when none.
  static stringEx FindInPath(const stringEx& name) VN_THROWS(dirExp);

  // Enumeration, one entry per call; dir ends with "/". Entries are
  // classified with links followed, their status read in the open folder
  // (no path length stops it); an entry gone meanwhile, or a link that
  // leads nowhere (its end missing, behind a folder not searchable, a loop,
  // a name too long), is skipped; any other failure to read an entry's
  // status (EIO, ENOMEM; EACCES in a folder that may be read but not
  // searched) throws dirExp 18 with its errno, as does the tree walk, and so
  // fails every listing built on these steps (the wildcard listings wrap
  // it: dirExp 19, 20). An entry whose type the listing gives, not a link,
  // needs no status unless the caller asks for it. A directory the
  // caller may not read (or none there) looks empty, while any other
  // failure to open or read it (no descriptor or memory left, EIO) throws
  // dirExp 18, and a dir holding a NUL dirExp 26. false at the end (the
  // cookie is then empty again).
  static bool GetNextFile(const stringEx& dir, CDirCookie& cookie, stringEx& name,
                          bool includeHidden) VN_THROWS(dirExp);
  static bool GetNextFile(const CDir& dir, CDirCookie& cookie, stringEx& name,
                          bool includeHidden) VN_THROWS(dirExp) {
    return GetNextFile(dir.m_strPath, cookie, name, includeHidden);
  }
  static bool GetNextSubDir(const stringEx& dir, CDirCookie& cookie, stringEx& name,
                            bool includeHidden, bool includeDots) VN_THROWS(dirExp);
  static bool GetNextSubDir(const CDir& dir, CDirCookie& cookie, stringEx& name,
                            bool includeHidden, bool includeDots) VN_THROWS(dirExp) {
    return GetNextSubDir(dir.m_strPath, cookie, name, includeHidden, includeDots);
  }
  static void __ReleaseCookie(DIR* dir);

  // Wildcard listings ("?" one byte, "*" any run, case-sensitive) appending
  // full paths; an empty pattern becomes "*". The pattern's directory part
  // is taken literally, relative to the object. Recursive walks never enter
  // a directory that is already on the way down (link cycles). Both return
  // the size of out.
  uint32_t GetAllFiles(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                       bool includeHidden, bool ignoreSubDirErrors) const VN_THROWS(dirExp);
  uint32_t GetAllSubDirs(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                         bool includeHidden, bool includeDots, bool ignoreErrors) const
      VN_THROWS(dirExp);

  // Single files. RemoveFile: nothing for a path that names nothing (no
  // entry, a folder, a link that leads nowhere); one that cannot be looked
  // up (a folder of it not searchable, too long, a loop of links, EIO) may
  // name a file and fails with the look-up's errno (dirExp 14), and so do
  // RemoveFileFull and CloseAndRemoveFile; TransferFileFull, for such a
  // source, fails as the move does (dirExp 16), when its retry cannot mend.
  static void RemoveFile(const stringEx& path) VN_THROWS(dirExp);
  // Chunked copy under a shared lock on the source; every chunk is written
  // whole. Regular files only, neither end waited for. A new target is
  // written under a name of the copy's own beside it, born 0600, given the
  // source's group (where the caller may), ACL and permission bits less the
  // umask before a byte, and named the target only when whole (nothing
  // there is replaced); one the copy fails to fill is removed again, and a
  // process killed on the way leaves only that name of its own. An
  // existing target (overwrite) is written in place under an exclusive
  // lock and keeps its mode, owner, group and other names: a copy cut short
  // leaves it cut, as cp does. A link at the target is followed only when
  // it is the caller's or root's (and on only through such links); another
  // user's is refused (dirExp 15 naming the link and its owner).
  static void DuplicateFile(const stringEx& source, const stringEx& target, bool overwrite,
                            bool flush) VN_THROWS(dirExp);
  // rename on one file system; across file systems a flushed copy, then the
  // source is removed. The source is checked first; one file under both
  // names is refused. The copy is made anew under a random name beside the
  // target, born 0600, and gets the file's owner and group (as far as the
  // caller may), extended attributes and mode before a byte; a group it
  // cannot keep gets no more rights than others.
  static void TransferFile(const stringEx& source, const stringEx& target, bool overwrite)
      VN_THROWS(dirExp);
  // On absolute paths, with one retry after widening the parent's owner
  // rights through the folder opened once, never following a link there
  // (the saved mode is always written back through it); root, whom no mode
  // stops, gets no retry.
  static void RemoveFileFull(const stringEx& path, bool ignoreErrors) VN_THROWS(dirExp);
  static void TransferFileFull(const stringEx& source, const stringEx& target,
                               bool ignoreErrors, bool overwrite) VN_THROWS(dirExp);
  static void CloseAndRemoveFile(CSysFile& file, bool ignoreErrors)
      VN_THROWS(dirExp, sysfileExp);

  // -- object-relative forms: relative paths are taken below the object --
  // Empty and absolute paths stay as they are; others become the full path
  // of object path + path.
  void ResolvePath(stringEx& path) const VN_THROWS(dirExp);
  // Binds the object to the directory part of path (dirExp 2 / 3).
  void OpenPathDir(const stringEx& path) VN_THROWS(dirExp);
  bool IsFileRel(const stringEx& path) const VN_NOTHROW;
  bool IsDirRel(const stringEx& path) const VN_NOTHROW;
  void TransferDirRel(const stringEx& source, const stringEx& target) const VN_THROWS(dirExp);
  void RemoveDirRel(const stringEx& path, bool removeSubFiles, bool removeSubDirs) const
      VN_THROWS(dirExp);
  void DuplicateDirRel(const stringEx& source, const stringEx& target, bool overwrite,
                       bool recursive, bool copySubFiles, bool flush) const VN_THROWS(dirExp);
  void SetAttributesRel(const stringEx& path, uint32_t mode) const VN_THROWS(dirExp);
  uint32_t GetAttributesRel(const stringEx& path) const VN_THROWS(dirExp);
  void RemoveFileRel(const stringEx& path) const VN_THROWS(dirExp);
  // With ignoreErrors, a path that cannot be resolved is passed on as it is.
  void RemoveFileRel(const stringEx& path, bool ignoreErrors) const VN_THROWS(dirExp);
  void TransferFileRel(const stringEx& source, const stringEx& target, bool overwrite) const
      VN_THROWS(dirExp);
  void TransferFileRel(const stringEx& source, const stringEx& target, bool ignoreErrors,
                       bool overwrite) const VN_THROWS(dirExp);
  void DuplicateFileRel(const stringEx& source, const stringEx& target, bool overwrite,
                        bool flush) const VN_THROWS(dirExp);
  void ReadFileRel(const stringEx& path, byteEx& out) const
      VN_THROWS(dirExp, fileExp, std::bad_alloc);
  void ReadFileRel(const stringEx& path, wstringEx& out) const
      VN_THROWS(dirExp, fileExp, std::bad_alloc);
  void ReadFileRel(const stringEx& path, stringEx& out) const
      VN_THROWS(dirExp, fileExp, std::bad_alloc);
  void WriteFileRel(const stringEx& path, const byteEx& data, bool flush = false,
                    bool append = false) const VN_THROWS(dirExp, fileExp);
  void WriteFileRel(const stringEx& path, const wstringEx& data, bool flush = false,
                    bool append = false) const VN_THROWS(dirExp, fileExp);
  void WriteFileRel(const stringEx& path, const stringEx& data, bool flush = false,
                    bool append = false) const VN_THROWS(dirExp, fileExp);

  // -- regular-expression listings of the object's directory --
  // The name part of each entry is searched (unanchored, extended syntax,
  // newline mode); full paths are appended to out, the count appended is
  // returned. caseSensitive 0 ignores case. A directory already on the way
  // down (a link cycle) is listed but not entered again.
  uint32_t GetAllFilesRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                            bool recursive, bool includeHidden, bool translate,
                            bool ignoreSubDirErrors, int32_t caseSensitive) const
      VN_THROWS(dirExp);
  uint32_t GetAllFilesRegEx(std::vector<stringEx>& out, const RegExHandle& regex,
                            bool recursive, bool includeHidden, bool ignoreSubDirErrors) const
      VN_THROWS(dirExp);
  uint32_t GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                              bool recursive, bool includeHidden, bool includeDots,
                              bool translate, bool ignoreSubDirErrors,
                              int32_t caseSensitive) const VN_THROWS(dirExp);
  uint32_t GetAllSubDirsRegEx(std::vector<stringEx>& out, const RegExHandle& regex,
                              bool recursive, bool includeHidden, bool includeDots,
                              bool ignoreSubDirErrors) const VN_THROWS(dirExp);
  // The walk does not descend below paths ending with noDescend1/noDescend2.
  uint32_t _GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                               bool recursive, bool includeHidden, bool includeDots,
                               bool translate, bool ignoreSubDirErrors, int32_t caseSensitive,
                               const stringEx* noDescend1, const stringEx* noDescend2) const
      VN_THROWS(dirExp);
  uint32_t _GetAllSubDirsRegEx(std::vector<stringEx>& out, const RegExHandle& regex,
                               bool recursive, bool includeHidden, bool includeDots,
                               bool ignoreSubDirErrors, const stringEx* noDescend1,
                               const stringEx* noDescend2) const VN_THROWS(dirExp);

  // -- temporary folder and names ("vn" + clock hex digits + ".tmp") --
  // TMPDIR as it is, else "/tmp/", "/var/tmp/", "/usr/tmp/", else "./tmp/".
  static stringEx GetTempDir();
  // A name free at the moment of the check (nothing but possibly a
  // directory there); nothing is created: open it with O_EXCL, or use
  // CreateTempFile.
  static stringEx GenTempFilePath() VN_THROWS(dirExp);
  stringEx GenTempFileName() const VN_THROWS(dirExp);
  // Creates a new temporary file exclusively (O_CREAT | O_EXCL, mode 0600)
  // in dir (the temporary folder when empty), opens it read/write into file
  // and returns its path.
  static stringEx CreateTempFile(CSysFile& file, const stringEx& dir = stringEx())
      VN_THROWS(dirExp);
  // Cuts the extension off a file path in place; directories get one "/".
  static void GetPathWithoutExt(stringEx& path) VN_THROWS(dirExp);

  // -- directory trees (walked through held descriptors: see CTreeWalk) --
  // Each target folder made is born 0700, the caller's, and stays so while
  // it is filled (its source's owner can swap none of it for a link); then
  // it gets, through its descriptor, what the source folder read gives: a
  // moved folder its mode, ACL and, as far as the caller may, its owner and
  // group; a copied one its group and bits less the umask. A folder already
  // at a target (made since the check) takes nothing: the move and a copy
  // without overwrite refuse it (dirExp 11, 10), a copy that overwrites
  // fills it only when it is the caller's own, its mode kept. A source
  // that is no folder fails (dirExp 11, 10): "doesn't exist" when none is
  // there (nothing, ENOENT, ENOTDIR, or a file); one that cannot be looked
  // up (a folder of its path not searchable, a loop of links, EIO) with
  // the look-up's errno, as CDir::Open names it; one holding a NUL is
  // refused (dirExp 26; wrapped in 11 by the move).
  // Moves the tree (dirExp 11). Symbolic links inside it are moved as
  // links, never followed; the source directories are removed only when
  // empty, so whatever could not be moved stays in the source. A move
  // stopped part-way leaves its new folders private.
  static void TransferDir(const stringEx& source, const stringEx& target) VN_THROWS(dirExp);
  // Copies the tree or parts of it (dirExp 10 for its own failures). Links
  // of the caller's and root's are followed, another user's are not copied.
  // A new folder is built under a name of its own beside its final one and
  // named only when whole, so a copy stopped part-way leaves none under a
  // final name, and the same call again gives what a fresh copy gives. One
  // that fails removes the folders it made under names of its own before it
  // throws; one killed leaves them (an overwriting copy inside the target,
  // *.vn<hex>.tmp), and the call again leaves them too.
  static void DuplicateDir(const stringEx& source, const stringEx& target, bool overwrite,
                           bool recursive, bool copySubFiles, bool flush) VN_THROWS(dirExp);
  // True when path (made full) is the object's directory or lies below it.
  bool ContainsPath(stringEx path) const VN_NOTHROW;

  // -- backups in the object's directory: base@YYYYMMDD_HHMMSS.ext --
  // (further ones of the same second: base@YYYYMMDD_HHMMSS_N.ext, N from 2);
  // only names of exactly that form are backups, and only regular files of
  // the caller's or of the file's owner. A backup is written whole under a
  // name of its own, born 0600 and given the file's group (where the caller
  // may), ACL and permission bits before a byte, and only then linked to
  // its backup name, which replaces nothing (a name in use, a link too, is
  // left alone for the next number): a copy cut short, by a failure or by
  // the end of the process, never carries a backup's name.
  // Skipped removals and moves are logged (a cancellation point).
  void BackupFile(const stringEx& path, uint32_t keep, bool flush) const
      VN_THROWS(dirExp, abi::__forced_unwind&);
  // Moves the oldest backup over path; the file stays until a move succeeded.
  bool RestoreBackupFile(const stringEx& path) const VN_THROWS(dirExp, abi::__forced_unwind&);

  // -- file systems (statvfs) and the mount table --
  static void GetSpaceInfo(const stringEx& path, uint64_t& available, uint64_t& total)
      VN_THROWS(dirExp);
  static void GetStorageTopology(const stringEx& path, uint32_t& fundamentalBlock,
                                 uint32_t& preferredBlock, bool* readOnly = nullptr)
      VN_THROWS(dirExp);
  // /etc/mtab, else /etc/mnttab, else the output of "mount"; 0 on failure.
  // Only a thread cancellation (it reads a pipe) leaves it.
  static uint32_t GetMountPoints(std::vector<MountEntry>& list)
      VN_THROWS(abi::__forced_unwind&);
  static void ReadMountFile(byteEx& scratch, stringEx& text, const stringEx& path) VN_NOTHROW;

  // -- links --
  // A symbolic link, or, with arguments or a work folder, a launcher script.
  static void MakeSymbolicLink(const stringEx& linkPath, const stringEx& target,
                               const stringEx& arguments, const stringEx& description,
                               const stringEx& workFolder) VN_THROWS(dirExp);
  static void MakeHardLink(const stringEx& newPath, const stringEx& oldPath) VN_THROWS(dirExp);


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
// statvfs, repeated on EINTR (dirExp 21).
void PosixStat(const char* path, struct statvfs& st) VN_THROWS(dirExp);

// ---------------------------------------------------------------------------
// Tree walks through descriptors
// ---------------------------------------------------------------------------
// A walk finds each folder once and then acts only through descriptors:
// every folder is opened O_DIRECTORY|O_NOFOLLOW relative to the folder that
// holds it (held open), listed through that descriptor, and every entry is
// judged with fstatat(AT_SYMLINK_NOFOLLOW) and reached with the *at calls
// relative to it, so a folder renamed away and replaced with a link during
// the walk leads nowhere. The start folder is the caller's, trusted as
// given. The tree operations of CDir (RemoveDir, TransferDir, DuplicateDir)
// and the environment store's purge are built on it.

// The symbolic links a walk follows.
enum class TreeLinks {
  kNone,     // none: a link is an entry of its own, never followed
  kTrusted   // those of the caller (the effective user) and of root: one to
             // a folder is walked, one to anything else given as its end;
             // another user's is given as the link, not followed, and so is
             // one that leads on through another user's link
};

// One entry the walk meets, valid for the length of the visitor's call.
struct CTreeEntry {
  int m_nDir = -1;                 // the folder that holds it, held open
  const char* m_pszName = nullptr; // its name there
  struct stat m_lst;               // its own status: a link is a link
  struct stat m_st;                // what the walk takes it for: m_lst, or
                                   // a followed link's end
  bool m_bFollowed = false;        // a link followed under TreeLinks::kTrusted
  dev_t m_nDirDev = 0;             // the holding folder's device and inode,
  ino_t m_nDirIno = 0;             // to check it when it is opened again
  uint32_t m_nDepth = 0;           // 0 for an entry of the start folder
  stringEx m_strPath;              // start path + "/" + the names down to it
};

// What a walk calls. Every call may throw; the walk then ends, its
// descriptors closed, and the exception passes on.
class CTreeVisitor {
 public:
  virtual ~CTreeVisitor() {}
  // An entry not walked as a folder: a file of any kind, a link not
  // followed, a followed link to anything but a folder.
  virtual void OnEntry(const CTreeEntry& entry) = 0;
  // A folder (or a followed link to one) before its entries; fd is the
  // folder opened, or -1 when the caller may not read it (EACCES), which
  // is then not entered. false: not entered.
  virtual bool OnEnter(const CTreeEntry& entry, int fd) {
    (void)entry;
    (void)fd;
    return true;
  }
  // After its entries (also after an OnEnter that gave -1; not after one
  // that returned false); fd is the folder (-1 as OnEnter had it), and
  // entry.m_nDir its holder again.
  virtual void OnLeave(const CTreeEntry& entry, int fd) {
    (void)entry;
    (void)fd;
  }
};

// How a walk goes.
struct CTreeWalkOptions {
  TreeLinks m_links = TreeLinks::kNone;
  bool m_bFoldersFirst = false;   // each folder's sub-folders before its other
                                  // entries (else after them)
};

class CTreeWalk {
 public:
  // Walks the folder that path names (a link there followed: the caller
  // gave it) depth first. Each folder's listing is read whole and closed
  // before its entries are handled, and only a few folders are held open
  // at once: a folder closed on the way down is opened again through its
  // child's ".." and must be the folder it was (device and inode), so a
  // tree of any depth is walked with few descriptors, and with memory as
  // its depth (one path kept for all levels). A folder on the way
  // down is not entered again (a followed link back into the tree).
  // A listing that cannot be opened or read for any reason but the
  // caller's rights (EMFILE, ENFILE, ENOMEM, EIO), a folder that is no
  // longer the one judged (swapped for a link or another folder) and a
  // folder that cannot be found again throw dirExp 18, naming the path.
  static void Walk(const stringEx& path, CTreeVisitor& visitor,
                   const CTreeWalkOptions& options = CTreeWalkOptions()) VN_THROWS(dirExp);
  // The same from a folder the caller holds open (dir, not taken over);
  // shown stands for it in the paths.
  static void WalkAt(int dir, const stringEx& shown, CTreeVisitor& visitor,
                     const CTreeWalkOptions& options = CTreeWalkOptions()) VN_THROWS(dirExp);

  // Opens name in the folder held open as dir with flags (O_CLOEXEC added):
  // never through a link, except, under TreeLinks::kTrusted, a link of the
  // caller's or root's, followed by the text of the very link judged, and
  // on its way again only through the caller's and root's links. With
  // expect (an entry's m_st), what is opened must be that object (device
  // and inode). -1 with errno set: ELOOP for a link not followed, ESTALE
  // for another object than expected.
  static int OpenAt(int dir, const char* name, int flags, TreeLinks links,
                    const struct stat* expect = nullptr) VN_NOTHROW;
  // Opens the folder path names again (links followed, as the caller gave
  // it) and checks that it is the folder of dev and ino (an entry's
  // m_nDirDev, m_nDirIno). -1 with errno set, ESTALE for another folder.
  static int OpenFolderAgain(const stringEx& path, dev_t dev, ino_t ino) VN_NOTHROW;
};

// ---------------------------------------------------------------------------
// File mapping
// ---------------------------------------------------------------------------

// Access value of a private (copy-on-write) view; every other value is a set
// of PROT_* bits of a shared view.
const int32_t kMapCopyOnWrite = 0x40000000;

// Owns one descriptor (a duplicate, or one it opened); views made from it
// stay mapped after it is gone.
class CFileMapping {
 public:
  // Counted handle over one mapped region; the last handle unmaps it.
  class CView {
   public:
    CView(void* address, size_t length);  // a fresh region, count 1
    CView(const CView& other) VN_NOTHROW;
    CView& operator=(const CView& other) VN_THROWS(fmppExp);
    ~CView() VN_DTOR_THROWS;
    void Flush() VN_THROWS(fmppExp);
    void _Release() VN_THROWS(fmppExp);
    void* GetAddress() const VN_NOTHROW { return m_pAddress; }
    size_t GetLength() const VN_NOTHROW { return m_nLength; }

   private:
    void* m_pAddress;
    size_t m_nLength;
    int32_t* m_pnCount;  // null only after a failed last release
  };

  explicit CFileMapping(int fd) VN_THROWS(fmppExp);
  CFileMapping(const char* path, int access) VN_THROWS(fmppExp);
  CFileMapping(const stringEx& path, int access) VN_THROWS(fmppExp);
  CFileMapping(const wchar_t* path, int access) VN_THROWS(fmppExp);
  CFileMapping(const wstringEx& path, int access) VN_THROWS(fmppExp);
  ~CFileMapping() VN_DTOR_THROWS;
  CFileMapping(const CFileMapping&) = delete;
  CFileMapping& operator=(const CFileMapping&) = delete;

  static CRefPtr<CFileMapping> Create(const CSysFile& file) VN_THROWS(fmppExp);
  CView MapView(int64_t& offset, size_t length, int access, void* hint) VN_THROWS(fmppExp);
  // The path that the process's map listing shows for the file.
  stringEx GetFileName() VN_THROWS(fmppExp);
  int GetFd() const VN_NOTHROW { return m_nFd; }

 private:
  void OpenSys(const stringEx& sysPath, int access) VN_THROWS(fmppExp);
  int32_t m_nFd;
};

CFileMapping::CView SetupMapView(int fd, int64_t& offset, size_t length, int access,
                                 void* hint) VN_THROWS(fmppExp);

// ---------------------------------------------------------------------------
// Stdio streams
// ---------------------------------------------------------------------------

// Counted handle over a FILE*; the last handle closes the stream.
class CCFile {
 public:
  CCFile() VN_NOTHROW : m_pFile(nullptr), m_pnRefCount(nullptr) {}
  CCFile(const CCFile& other) VN_NOTHROW;
  ~CCFile() VN_DTOR_THROWS;
  CCFile& operator=(const CCFile&) = delete;

  void Open(const char* name, const char* mode) VN_THROWS(cfileExp);
  void Open(const wchar_t* name, const wchar_t* mode) VN_THROWS(cfileExp);
  void Open(const stringEx& name, const stringEx& mode) VN_THROWS(cfileExp);
  void Open(const wstringEx& name, const wstringEx& mode) VN_THROWS(cfileExp);
  static void __Close(FILE* stream) VN_THROWS(cfileExp);
  bool IsOpen() const VN_NOTHROW { return m_pFile != nullptr; }
  FILE* GetStream() const VN_NOTHROW { return m_pFile; }

  uint64_t Read(void* buffer, uint64_t count) VN_THROWS(cfileExp);
  uint64_t Write(const void* data, uint64_t count) VN_THROWS(cfileExp);
  void Flush() VN_THROWS(cfileExp);
  void SetBufOption(int mode, uint64_t size, char* buffer) VN_THROWS(cfileExp);
  void SeekBegin(long offset) VN_THROWS(cfileExp);
  void SeekCurrent(long offset) VN_THROWS(cfileExp);
  void SeekEnd(long offset) VN_THROWS(cfileExp);
  long GetCurrentPos() VN_THROWS(cfileExp);
  void LargeSeekBegin(int64_t position) VN_THROWS(cfileExp);
  int64_t LargeGetCurrentPos() VN_THROWS(cfileExp);
  long GetLength() VN_THROWS(cfileExp);
  bool IsEof() VN_NOTHROW;
  void ClearError() VN_NOTHROW;

  // End of file: -1 (also a byte 0xFF: IsEof tells them apart), WEOF.
  char GetChar() VN_THROWS(cfileExp);
  char GetTChar() VN_THROWS(cfileExp);
  wint_t GetWChar() VN_THROWS(cfileExp);
  void PutChar(char c) VN_THROWS(cfileExp);
  void PutTChar(char c) VN_THROWS(cfileExp);
  void PutWChar(wchar_t c) VN_THROWS(cfileExp);
  // -1 / WEOF push nothing back.
  void UnGetChar(char c) VN_THROWS(cfileExp);
  void UnGetTChar(char c) VN_THROWS(cfileExp);
  void UnGetWChar(wchar_t c) VN_THROWS(cfileExp);

 private:
  void Release() VN_THROWS(cfileExp);
  FILE* m_pFile;
  uint64_t* m_pnRefCount;
};

// ---------------------------------------------------------------------------
// For a program that writes a file's bytes itself, as CDir::WriteFile does
// ---------------------------------------------------------------------------
// RetryInterrupted, its bound kInterruptedRetries and RetryInterruptedWait
// are sync.h's, below every module that makes system calls.
// What an interrupted call is owed. kRetryNone: the call raised the signal
// itself and raises it again each time it is made (a read of the process's
// terminal from a background process group raises SIGTTIN, a write under
// TOSTOP SIGTTOU); it fails with EINTR. kRetryBounded: as RetryInterrupted.
// kRetryWait: as RetryInterruptedWait.
enum InterruptedRetry { kRetryNone, kRetryBounded, kRetryWait };
namespace IMPL {
// Whether i/o on a file of this mode may wait on another party: anything but
// a regular file or a block device.
inline bool FilesModeMayWait(mode_t mode) { return !S_ISREG(mode) && !S_ISBLK(mode); }
// What an interrupted read (a write when writing) of the open descriptor fd
// is owed; kRetryBounded when fstat fails. errno is kept.
InterruptedRetry FilesRetryOf(int fd, bool writing);
// A retry() that answers whether the call waits on another party owes
// kRetryWait or kRetryBounded.
inline InterruptedRetry FilesRetryOwed(bool waits) { return waits ? kRetryWait : kRetryBounded; }
inline InterruptedRetry FilesRetryOwed(InterruptedRetry owed) { return owed; }
}  // namespace IMPL
// A call that may or may not wait, as CSysFile::Read: made again while it
// fails with EINTR as retry() says (an InterruptedRetry, or a bool: whether
// the call waits on another party). retry is asked only once a call was
// interrupted, so an uninterrupted call costs nothing more, and again at each
// interruption, as a job may be moved between foreground and background
// while it waits; it must keep errno.
template <class Call, class Retry>
auto RetryInterruptedIf(Call call, Retry retry) -> decltype(call()) {
  auto rc = call();
  for (int n = 0; rc < 0 && errno == EINTR;) {
    const InterruptedRetry owed = IMPL::FilesRetryOwed(retry());
    if (owed == kRetryNone || (owed == kRetryBounded && n++ >= kInterruptedRetries)) break;
    rc = call();
  }
  return rc;
}
// Reserves [offset, offset + length) of a regular file without writing it:
// 0 when reserved, EOPNOTSUPP when the file system cannot, else the errno.
int ReserveFileSpace(int fd, int64_t offset, int64_t length);
// What CSysFile::Write throws for errno err on path.
sysfileExp FilesWriteError(const stringEx& path, int err);
// The head of that message (where, what, "file path"), for a write failure
// that carries no errno.
CExpMsg FilesWriteMsg(const stringEx& path);

// ---------------------------------------------------------------------------
// Platform layer of the module
// ---------------------------------------------------------------------------
namespace IMPL {
// Names in the system encoding (narrow text is taken to be in it already),
// terminated at their length. A wide name without an exact system form is
// refused: sysfileExp kSysFileErrOpen, error EILSEQ; a name holding a NUL
// likewise, error EINVAL.
stringEx FilesNarrowToSys(const stringEx& name);
stringEx FilesWideToSys(const wstringEx& name);
// Debug record of the file handle (inert while no log is current).
void FilesDebugLog(const char* category, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A system call's failure on the file at path: "file path" and the
// error's lines (texts from table) under where/what.
sysfileExp FilesSysError(const char* where, const char* what, const stringEx& path, int err,
                         const ErrText* table, uint32_t code);
// The read failure of CSysFile (FilesWriteError above is the write's).
sysfileExp FilesReadError(const stringEx& path, int err);
// Its message's head (where, what, "file path"), for the whole-file
// members' read failures that carry no errno (FilesWriteMsg is the write's).
CExpMsg FilesReadMsg(const stringEx& path);
// What path names, links followed as CDir::IsFile and CDir::IsDir follow
// them: 0 and kind. kNone only for nothing there (ENOENT, ENOTDIR: a link
// that leads nowhere too) and the empty path. A path that cannot be looked
// up (a folder of it not searchable, too long, a loop of links, EIO) may
// name a file: its errno, for a call that would act on it to fail. Throws
// only as CDir::NormalizePath does.
enum class PathKind { kNone, kFile, kDir };
int LookUpPath(const stringEx& path, PathKind& kind);
// Whether a link's end could not be reached for what reads as a link that
// leads nowhere (nothing there, a folder of its way not searchable, a loop,
// a name too long), not for a failure of the system (EIO, no memory): such
// a link stays a link, in the tree walk, the listings and kov alike.
bool LeadsNowhere(int err);
// The texts of stat's errno, for a failed look-up.
extern const ErrText kStatErrs[];
// The texts of open(2)'s failures, as PosixOpenFile gives them.
extern const ErrText kFilesOpenErrs[];
// dup(2), retried while interrupted; its failure texts.
int FilesDup(int fd);
extern const ErrText kFilesDupErrs[];
// Mount-table text to records: file form (device, mount point, ...) or
// command form (device "on" mount point ...). Octal escapes of the
// platform's table (\040 for a blank) are decoded. Returns the count added.
// A temporary name is free while nothing but a directory carries it; a
// link of any kind (also a dangling one) takes it.
bool TempNameFree(const stringEx& path);
// Appends the output of the "mount" command (standard error joined).
void ReadMountCommand(stringEx& text) VN_THROWS(vnExp, abi::__forced_unwind&);
uint32_t ParseMountText(stringEx text, bool commandForm, std::vector<CDir::MountEntry>& list);
}  // namespace IMPL

}  // namespace Vorn

#endif
