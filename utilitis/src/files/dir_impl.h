// Internal helpers shared by the directory sources of the files module.
#ifndef VORN_FILES_DIR_IMPL_H
#define VORN_FILES_DIR_IMPL_H

#include "files/files.h"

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

}  // namespace IMPL
}  // namespace Vorn

#endif
