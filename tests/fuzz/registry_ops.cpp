// Key operations on one tree, one per line: "<op> <path> [<path> | <name>
// <value>]", fields split at single blanks, paths with "\" between names.
// This is where links, copies and merges can make a key its own ancestor,
// and where long paths are walked name by name.
//   c P      create      l P Q    link key Q at P     y P Q    copy Q to P
//   m P Q    merge Q into P          k P Q    clone of Q linked at P
//   w P N V  write text value        r P      remove recursively
//   o P      obtain and read         s        save and reopen, compare
//   i        IsModified              x        clone the whole tree
//   f        flush
#include "registry_walk.h"

#include <vector>

using namespace Vorn;

namespace {

std::vector<stringEx> Fields(const stringEx& line) {
  std::vector<stringEx> f;
  size_t p = 0;
  for (;;) {
    size_t b = line.find(' ', p);
    if (b == stringEx::npos) {
      f.push_back(stringEx(line, p));
      return f;
    }
    f.push_back(stringEx(line, p, b - p));
    p = b + 1;
  }
}

// The key at path; the root for an empty path.
CFakeRegistry At(CFakeRegistry& root, const stringEx& path) {
  return path.empty() ? root : root.ObtainSubkey(path);
}

void Run(CFakeRegistry& root, const std::vector<stringEx>& f) {
  const stringEx none;
  const stringEx& a = f.size() > 1 ? f[1] : none;
  const stringEx& b = f.size() > 2 ? f[2] : none;
  const stringEx& c = f.size() > 3 ? f[3] : none;
  if (f[0].length() != 1) return;
  switch (f[0][0]) {
    case 'c': root.CreateSubkey(a); break;
    case 'l': root.LinkSubkey(a, At(root, b)); break;
    case 'y': root.CopySubkey(a, At(root, b), true); break;
    case 'm': At(root, a).Merge(At(root, b), true, true); break;
    case 'k': root.LinkSubkey(a, At(root, b).Clone(true)); break;
    case 'w': At(root, a).WriteValue(b, c, false); break;
    case 'r': root.RemoveSubkey(a, true); break;
    case 'o': {
      CFakeRegistry k = At(root, a);
      k.GetSubkeyCount();
      k.GetValueCount();
      break;
    }
    case 's': {
      byteEx image;
      CFakeRegistry copy = root.Clone(true);
      copy.Save(image);
      CFakeRegistry back;
      back.Open(image);
      if (!back.IsEqual(root, true)) fuzz::Fail("a saved image opens as another tree");
      break;
    }
    case 'i': root.IsModified(); break;
    case 'x': root.Clone(true); break;
    case 'f': root.Flush(); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // room for a 30,000-name path
  if (size > 128 * 1024) return -1;
  stringEx script(reinterpret_cast<const char*>(data), size);
  CFakeRegistry root;
  size_t p = 0, ops = 0;
  while (p <= script.length() && ops++ < 64) {
    size_t e = script.find('\n', p);
    if (e == stringEx::npos) e = script.length();
    try {
      Run(root, Fields(stringEx(script, p, e - p)));
    } catch (vnExp&) {
    }
    p = e + 1;
  }
  fuzz::WalkTree(root);
  return 0;
}
