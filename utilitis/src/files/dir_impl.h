// Internal helpers shared by the directory sources of the files module.
#ifndef VORN_FILES_DIR_IMPL_H
#define VORN_FILES_DIR_IMPL_H

#include "files/files.h"
#include "files/own_file_internal.h"

#include <sys/stat.h>

namespace Vorn {
namespace IMPL {

// One enumeration step: the next sub-directory (wantDirs) or file of
// dirPath, its full path in name and, when st is given, its status (links
// followed). false at the end of the directory, the cookie emptied.
bool NextDirEntry(const stringEx& dirPath, CDirCookie& cookie, stringEx& name, bool wantDirs,
                  bool includeHidden, bool includeDots, struct stat* st);

// The first file of a listing: a directory that cannot be read lists
// nothing, false with its cookie released.
bool FirstListedFile(const stringEx& dirPath, CDirCookie& cookie, stringEx& name,
                     bool includeHidden);

// unlink(2) with the messages of CDir::RemoveFile (kDirErrRemoveFile); a name already
// gone counts as removed. shown is the path as the caller gave it.
void UnlinkPath(const stringEx& shown, const stringEx& norm);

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

// The source of a copy: name in the folder held open as dir (AT_FDCWD: a
// path), opened read-only without waiting, under a shared lock taken
// without waiting, a link followed only when follow; regular files only.
// st gets its status; the descriptor is the caller's to close. Throws the
// open's or the check's sysfileExp (shown names it).
int OpenCopySourceAt(int dir, const char* name, const stringEx& shown, bool follow,
                     struct stat& st);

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
// - with overwrite, an existing target (a link to one followed) is cut and
//   written in place under its exclusive lock, keeping its inode, other
//   names, mode and owner; a copy cut short leaves it cut, as cp does.
// Without overwrite a name in use, also one taken during the copy, fails
// (EEXIST); a name that leads nowhere is never written through. Each
// failure is thrown as it comes (sysfileExp or dirExp, for the caller to
// wrap, as CopyError does); a file of the copy's own is removed again.
void CopyFileAt(int from, const struct stat& st, const stringEx& fromPath, int dir,
                const stringEx& folder, const stringEx& name, bool overwrite, bool flush);

}  // namespace IMPL
}  // namespace Vorn

#endif
