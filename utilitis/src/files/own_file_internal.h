// A new file of the library's own that takes the place of another (a copy,
// a moved file, a backup, a saved registry or store): made anew, private
// until it is like the file it stands for, and removed again only while it
// is still the file made. The one way every module makes such a file:
// internal to the library, but meant for its other modules too (csv,
// registry, envMgr), unlike the files module's own *_impl.h.
#ifndef VORN_FILES_OWN_FILE_INTERNAL_H
#define VORN_FILES_OWN_FILE_INTERNAL_H

#include "files/files.h"
#include "strings/strings.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace Vorn {
namespace IMPL {

// The folder of path (its text up to the last "/"), held by its place
// (O_PATH: the calls through it need no right to read it), so that the
// entries made there are reached through it; base gets the last name. -1
// with errno set when it cannot be opened (EISDIR: no last name).
int OpenFolderOf(const stringEx& path, stringEx& base);

// Names tried for a file of the library's own, each taken meanwhile by
// someone else, before it gives up.
const int kOwnNameAttempts = 16;

// A name beside base that no one can foretell: base (where the name leaves
// room) + ".vn" + 16 random hex digits + ".tmp".
stringEx OwnFileName(const stringEx& base);

// Makes name in the folder held open as dir: never through a link, never
// over anything (O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec), born perm (0600:
// no one else opens it on its way, and a descriptor opened then would
// outlast every later change), opened with access (O_WRONLY or O_RDWR).
// made gets its status. -1 with errno set.
int MakeOwnFileAt(int dir, const char* name, int access, struct stat& made,
                  mode_t perm = 0600);
// The same under an OwnFileName(base), a few tried; name gets the one made.
int MakeOwnFileBeside(int dir, const stringEx& base, int access, stringEx& name,
                      struct stat& made);

// Removes name from dir when it still is the file made (its device and
// inode): whatever someone put there meanwhile is left. False with errno
// set when it is the file and cannot be removed.
bool RemoveOwnAt(int dir, const char* name, const struct stat& made);

// What a file of the library's own takes from the file it stands for.
enum class OwnShape {
  kCopy,     // the permission bits less the umask, as cp
  kBackup,   // the permission bits
  kReplace,  // the mode and every extended attribute: it takes the file's name
  kMove      // that, and the owner as far as the caller may, as mv
};

// What a shaped file got.
struct OwnShaped {
  mode_t mode = 0;
  bool groupKept = false;   // the source's group (a setgid folder may give another)
  bool attrsKept = false;   // the extended attributes asked for (the ACL at least)
};

// Gives fd, a file made by MakeOwnFile... (still private and empty), what
// from (status src) holds, before a byte goes in: its group (for a move its
// owner too), its extended attributes (its ACL only for a copy or backup;
// one the folder's default ACL gave it removed), then its mode. What cannot
// be kept narrows the mode, never widens it: the set-id bits go with an
// owner or group not kept, and a group that is not the source's (or whose
// ACL did not come along) gets no more than others. A copy takes neither
// set-id bits nor file capabilities. False with errno set when a step fails
// for another reason than the caller's rights; what stands in out is
// given. A caller with a better way than a narrowed file (writing in place)
// may take it when a group or attribute is not kept.
bool ShapeOwnFile(int from, const struct stat& src, int fd, OwnShape kind, OwnShaped& out);

// After the bytes: what the kernel took off at the first write, by anyone
// but root the set-id bits and by anyone a file capability, given back.
// False with errno set.
bool FinishOwnFile(int from, int fd, OwnShape kind, const OwnShaped& shaped);

// The umask, read without setting it (umask(2) would change it for every
// thread meanwhile); 077 where it cannot be read.
mode_t CurrentUmask();

// The one rule for every call that writes a file by name (CDir::WriteFile,
// the copies, the CSV writer): opens dst write-only under an exclusive
// lock, without waiting: the file the name leads to now (overwrite), or a
// file made anew with perm (made set), never at the far end of a link. A
// name in use that may not be written throws the open's failure.
bool OpenForWriting(CSysFile& out, const stringEx& dst, uint32_t perm, bool overwrite,
                    bool& made);

}  // namespace IMPL
}  // namespace Vorn

#endif
