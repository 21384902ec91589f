// What every registry harness does with a tree it has read: the walks that
// crashed on deep or cyclic trees, and the image round trip.
#ifndef VORN_TESTS_FUZZ_REGISTRY_WALK_H
#define VORN_TESTS_FUZZ_REGISTRY_WALK_H

#include "fuzz_common.h"
#include "csv/csv.h"
#include "registry/registry.h"

namespace fuzz {

// Walks the tree; an image of it must open as an equal tree. A refusal
// (regExp and the like) is a valid answer to hostile input.
inline void WalkTree(CFakeRegistry& k) {
  try {
    k.IsModified();
    RegKeyPaths keys;
    k.EnumAllSubkeys(keys, true, "");
    RegValuePaths values;
    k.EnumAllValues(values, true, "");
    k.FindValueWildcard(values, "*a*", 0, true, true, "");
    CFakeRegistry copy = k.Clone(true);
    if (!copy.IsEqual(k, true)) Fail("a clone differs from its source");
    byteEx image;
    copy.Save(image);
    CFakeRegistry back;
    back.Open(image);
    if (!back.IsEqual(k, true)) Fail("a saved image opens as another tree");
    BufferSink ini;
    k.ExportIni(ini, true, "\n");
  } catch (vnExp&) {
  }
}

}  // namespace fuzz

#endif
