// The removal of a tree through held folder descriptors: internal to the
// library, but meant for its other modules too (envMgr's purge), unlike the
// files module's own *_impl.h.
#ifndef VORN_FILES_TREE_INTERNAL_H
#define VORN_FILES_TREE_INTERNAL_H

#include "files/files.h"

#include <sys/stat.h>

namespace Vorn {
namespace IMPL {

// Removes name from the folder held as dir and, when it is a folder,
// everything in it, by a walk that follows no link (a link is removed
// itself). shown stands for it in messages. An entry already gone counts as
// removed; a failure throws RemoveDir's or RemoveFile's dirExp. With only,
// just the folder of that device and inode goes: whatever another user put
// under the name since is left.
void RemoveTreeAt(int dir, const char* name, const stringEx& shown,
                  const struct stat* only = nullptr);

}  // namespace IMPL
}  // namespace Vorn

#endif
