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

}  // namespace IMPL
}  // namespace Vorn

#endif
