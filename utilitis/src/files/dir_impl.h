// Internal helpers shared by the directory sources of the files module.
#ifndef VORN_FILES_DIR_IMPL_H
#define VORN_FILES_DIR_IMPL_H

#include "files/files.h"
#include "files/own_file_internal.h"
#include "files/tree_internal.h"

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vorn {
namespace IMPL {

// Called by a tree walk between two of its steps, when set (tests hold a
// walk there): "listed" once a folder's listing is read, before any of its
// entries is handled; "judged" once an entry's status is read, before it
// is acted on; "made" once a tree operation's target folder is made, before
// it is opened. path: the folder's or the entry's (a target's final name).
extern void (*g_pfnTreeStep)(const char* step, const stringEx& path);

// The folders of the trails looked at so far (see FolderTrail), all
// threads: a test's measure of a walk's own work.
extern std::atomic<size_t> g_nTrailLooks;

// LookUpPath of name in the folder held by dir (name not empty).
int LookUpAt(int dir, const char* name, PathKind& kind);

// path terminated (a slice's own copy) for the system; one holding a NUL,
// where the system would end it, is refused: dirExp kDirErrNulInName,
// where naming the call.
stringEx TerminatedPath(const stringEx& path, const char* where);

// dir + "/" + name, with one "/" between them.
stringEx JoinPath(const stringEx& dir, const char* name);

// The names in the folder held as fd (not "." and ".."), read whole
// through a listing of its own, which is closed again. 0 or the errno.
int ReadListing(int fd, std::vector<std::string>& names);

// The folders from the start of a walk down to where it stands, of which
// only the last few are held open: one closed is opened again through the
// ".." of the one below it and must be the folder it was (device and
// inode). One entered through a link keeps the folder above it open, which
// its ".." would not reach.
class FolderTrail {
 public:
  FolderTrail() = default;
  FolderTrail(const FolderTrail&) = delete;
  FolderTrail& operator=(const FolderTrail&) = delete;
  ~FolderTrail();
  // Takes fd (the folder of st) as the new last one; may close others.
  void Push(int fd, const struct stat& st, bool throughLink);
  // Closes the last folder; the holder of the new last one, when it was
  // closed, is opened again first. 0, or the errno (ESTALE: another folder
  // is there now).
  int Pop();
  // The last one and its holder are always open.
  int Last() const { return m_held.back().fd; }
  int BelowLast() const { return m_held.size() >= 2 ? m_held[m_held.size() - 2].fd : -1; }
  void LastId(dev_t& dev, ino_t& ino) const {
    dev = m_held.back().dev;
    ino = m_held.back().ino;
  }
  size_t Size() const { return m_held.size(); }
  bool Empty() const { return m_held.empty(); }
  bool OnTheWay(dev_t dev, ino_t ino) const;

 private:
  static const size_t kHeldOpen = 4;
  struct Held {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool pinned = false;
  };
  struct Way {
    dev_t dev;
    ino_t ino;
    bool operator==(const Way& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct WayHash {
    size_t operator()(const Way& w) const {
      return std::hash<uint64_t>()(uint64_t(w.ino) * 0x9E3779B97F4A7C15ull ^ uint64_t(w.dev));
    }
  };
  std::vector<Held> m_held;
  size_t m_open = 0;   // of m_held, open
  size_t m_from = 0;   // below it all are closed or pinned
  // the folders of m_held, each with how often it is there
  std::unordered_map<Way, size_t, WayHash> m_ways;
};

// Runs fn once more with the owner's rights added to the folder held as fd
// (open for reading, or by its place only, O_PATH), its mode written back
// through the descriptor whatever fn does. Rights of group and others are
// never added, and root, whom a folder's mode does not stop, gets no retry:
// first is thrown again. shown names the folder in messages.
void RetryWithOwnerRightsAt(int fd, const stringEx& shown, const dirExp& first,
                            const std::function<void()>& fn);

// Removes the empty folder name from the folder held as dir, with the
// messages of CDir::RemoveDir (its flags shown as given); one gone
// meanwhile counts as removed.
void RemoveEmptyAt(int dir, const char* name, const stringEx& shown, bool removeSubFiles,
                   bool removeSubDirs);

// CDir::TransferFile between two held folders, never replacing: the
// non-folder name of srcDir (its own status lst, a link moved as the file it
// is) renamed to the same name in dstDir; across file systems a flushed
// copy made there under a name of the move's own, renamed in, and then the
// source removed while it is the one judged. Fails as TransferFile.
void TransferFileAt(int srcDir, const char* name, const struct stat& lst,
                    const stringEx& srcShown, int dstDir, const stringEx& dstShown);


// One enumeration step: the next sub-directory (wantDirs) or file of
// dirPath, its full path in name and, when st is given, its status (links
// followed, read in the open folder). false at the end of the directory,
// the cookie emptied, and for a directory the caller may not read (or none
// there); any other failure to open or read it, or to read an entry's
// status but for an entry gone meanwhile (ENOENT, ENOTDIR) or a link that
// leads nowhere (LeadsNowhere: the entry is skipped), throws dirExp 18 (a
// dirPath holding a NUL: 26).
bool NextDirEntry(const stringEx& dirPath, CDirCookie& cookie, stringEx& name, bool wantDirs,
                  bool includeHidden, bool includeDots, struct stat* st);

// The first file of a listing: a directory the caller may not read lists
// nothing; any other failure to list it throws.
bool FirstListedFile(const stringEx& dirPath, CDirCookie& cookie, stringEx& name,
                     bool includeHidden);

// unlink(2) with the messages of CDir::RemoveFile (kDirErrRemoveFile); a name already
// gone counts as removed. shown is the path as the caller gave it.
void UnlinkPath(const stringEx& shown, const stringEx& norm);

// unlinkat(2) of name in the folder held open as dir, with the messages of
// CDir::RemoveFile; a name already gone counts as removed. A failure gets
// RetryWithOwnerRightsAt on dir. shown: the entry's path.
void UnlinkAt(int dir, const char* name, const stringEx& shown);

// path with one final "/" removed, after separator normalisation.
stringEx NormalizeNoFinalSep(const stringEx& path);

// Regular files only: st gets f's status; anything else throws the read's
// (writing: the write's) failure with desc as its error text. Clears the
// O_NONBLOCK that kept the open of a FIFO from waiting.
void RequireRegular(CSysFile& f, struct stat& st, bool writing, const char* desc);
// The same for the descriptor fd, named path in messages.
void RequireRegular(int fd, const stringEx& path, struct stat& st, bool writing,
                    const char* desc);

// PosixOpenFile of path relative to the folder held open as dir (AT_FDCWD:
// as PosixOpenFile), named shown in its messages.
int OpenFileAt(int dir, const char* path, const char* shown, uint32_t access, uint32_t create,
               uint32_t share, uint32_t perm, uint32_t extra);

// The failure of a copy of source to target (kDirErrCopyFile), e nested;
// a backup fails as the copy it is.
dirExp CopyError(const stringEx& source, const stringEx& target, const vnExp& e);

// Copies the regular file src whole into a new file of the call's own (see
// own_file_internal.h) beside base in the folder held open as dir (folder: its
// path, ending with "/", for messages), shaped and finished as kind says,
// flushed when flush; name and made get it. A copy that cannot be made
// whole is removed again and the failure thrown.
void CopyToOwnFile(const stringEx& src, int dir, const stringEx& folder, const stringEx& base,
                   OwnShape kind, bool flush, stringEx& name, struct stat& made);

// CopyToOwnFile from in, the source already open (status st, checked
// regular), closed at the end; one that fails to close fails the call and
// the copy is removed.
void CopyOpenToOwnFile(CSysFile& in, const struct stat& st, int dir, const stringEx& folder,
                       const stringEx& base, OwnShape kind, bool flush, stringEx& name,
                       struct stat& made);

// Opens name in the folder held as dir as a copy opens its source (see
// CTreeWalk::OpenAt for links and expect): without waiting, under a shared
// lock, regular files only; st gets its status. shown: its path.
void OpenEntryToCopy(CSysFile& in, int dir, const char* name, const stringEx& shown,
                     TreeLinks links, const struct stat* expect, struct stat& st);

// CDir::DuplicateFile between two held folders: the source srcName of
// srcDir (opened as CTreeWalk::OpenAt does with links, and must be expect),
// the target dstName of dstDir, never through a link, by CopyFileAt. Fails
// as DuplicateFile.
void DuplicateFileAt(int srcDir, const char* srcName, const stringEx& srcShown,
                     const struct stat& expect, TreeLinks links, int dstDir,
                     const char* dstName, const stringEx& dstShown, bool overwrite, bool flush);

// The move's copy across file systems from in (open, status st) to base in
// the folder held as dir (folder: its path, ending with "/"): made whole,
// flushed and shaped as the source, under a name of the move's own, then
// renamed to base (over a target only with overwrite). source and target
// name the move in its failures.
void MoveOpenByCopy(CSysFile& in, const struct stat& st, int dir, const stringEx& folder,
                    const stringEx& base, bool overwrite, const stringEx& source,
                    const stringEx& target);

// The one copy of a single file, for CDir::DuplicateFile and the tree copy.
// Copies the regular file open for reading as from (status st, fromPath
// naming it in messages; read from its start, its position left as it is)
// to the entry name of the folder held open as dir (O_PATH will do; folder:
// its path ending with "/", for messages):
// - a missing target is written whole under a name of the copy's own
//   beside it (born 0600, then the source's group where the caller may,
//   ACL and permission bits less the umask), flushed when flush, and only
//   then given the name, replacing nothing: a copy cut short leaves no cut
//   file under the name, only that private one;
// - with overwrite, an existing target (a link to one followed only when
//   followTarget) is cut and written in place under its exclusive lock,
//   keeping its inode, other names, mode and owner; a copy cut short leaves
//   it cut, as cp does.
// Without overwrite a name in use, also one taken during the copy, fails
// (EEXIST); a name that leads nowhere is never written through. Each
// failure is thrown as it comes (sysfileExp or dirExp, for the caller to
// wrap, as CopyError does); a file of the copy's own is removed again.
void CopyFileAt(int from, const struct stat& st, const stringEx& fromPath, int dir,
                const stringEx& folder, const stringEx& name, bool overwrite, bool flush,
                bool followTarget);

}  // namespace IMPL
}  // namespace Vorn

#endif
