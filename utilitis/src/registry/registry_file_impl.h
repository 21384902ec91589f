// Internals shared by the registry image, its save and open on a path,
// and the walker that reaches the path's folder.
#ifndef VORN_REGISTRY_REGISTRY_FILE_IMPL_H
#define VORN_REGISTRY_REGISTRY_FILE_IMPL_H

#include "registry/registry_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace Vorn {
namespace IMPL {

const uint64_t kFileBuffer = 8192;

// The keys below the one being saved, each held only while its image is
// made. Their flags are cleared once the whole save has succeeded, and only
// for a key that did not change again after it was written.
struct SaveScope {
  std::vector<CFakeRegistry::KeyNode*> branch;   // the keys being compiled, for cycles
  struct Written {
    CFakeRegistry::KeyNode* node;
    uint64_t changes;
  };
  std::vector<Written> written;
  IMPL::HandleBin held;   // keeps the written keys alive
  // After success: the keys written are not bound, and not modified unless
  // changed since.
  void Done() {
    for (Written& w : written) {
      CFakeRegistry::KeyNode* n = w.node;
      IMPL::NodeLock l(n);
      if (n->m_nChanges == w.changes) n->m_bModified = false;
      n->m_strFilePath.clear();
    }
  }
};

// The image of n and every key below it, written to dev.
template <class D>
void RegCompile(D& dev, CFakeRegistry::KeyNode* n, SaveScope& scope);

// Reads an image of avail bytes (g_i64Min: as many as it holds) from dev
// into n: an empty key, or the key an earlier twin of its name filled.
template <class R>
void RegParse(R& dev, int64_t avail, CFakeRegistry::KeyNode* n);

// A failed open leaves an empty, unbound tree, so that no later write-back
// puts a partial tree over the file it came from.
template <class F>
void ParseInto(CFakeRegistry::KeyNode* n, F parse) {
  try {
    parse();
  } catch (...) {
    CFakeRegistry::SubkeyMap old;
    old.swap(n->m_mapSubkeys);
    n->m_mapValues.clear();
    n->m_setKeptSubkeys.clear();
    n->m_strFilePath.clear();
    n->m_bModified = false;
    try {
      IMPL::ReleaseSubkeys(old);
    } catch (regExp&) {
    }
    throw;
  }
}

regExp Wrap(const char* where, const char* what, const vnExp& e, uint32_t code,
            const stringEx* path = nullptr);

// A folder held open (without reading rights); every name a save makes,
// reads or removes in it is reached through it. Its path is for messages.
class HeldFolder {
 public:
  HeldFolder() {}
  ~HeldFolder() { Close(); }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  void Take(int fd, const stringEx& shown) {
    Close();
    m_fd = fd;
    m_shown = shown;
  }
  int Fd() const { return m_fd; }
  const stringEx& Shown() const { return m_shown; }
  stringEx Name(const stringEx& entry) const { return m_shown + entry; }

 private:
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  int m_fd = -1;
  stringEx m_shown;   // "" or ending in "/"
};

// The one rule for a name in a folder others share, for a link followed
// by hand and a file opened alike, whatever the machine's fs.protected_*
// settings: in a sticky folder that a group or others may write to, an
// entry owned neither by the caller nor by the folder's owner was planted
// there by another user. Her link would lead the caller's save or open
// where she likes (her file, her folder, another folder of the caller's),
// her file would take the caller's tree or give it hers. (The kernel
// refuses such a file to an O_CREAT open at its strictest, but follows
// such a link in a folder only a group may write to.)
bool PlantedByAnother(const struct stat& dir, const struct stat& entry);

// The folder and the name of the file path names. A symbolic link in the
// last step (and one its target names, and so on) is followed here, once,
// each step from the folder already held; after this no path is resolved
// again. false with errno set.
bool FindFile(const stringEx& path, HeldFolder& folder, stringEx& base, bool& viaLink);

// Makes the folders of path that do not exist, each in the folder above it
// held open, by the rules of OpenFolderByHand: a link another user planted
// among them leads no folder into hers.
void MakePathFolder(const stringEx& path);

}  // namespace IMPL
}  // namespace Vorn

#endif
