// The registry's binary image ("FR" + ISXF fields, nested images for
// subkeys), opened from memory and from a source with short reads.
#include "registry_walk.h"

using namespace Vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  {
    CFakeRegistry k;
    try {
      k.Open(static_cast<const void*>(data), uint64_t(size));
    } catch (vnExp&) {
      return 0;
    }
    fuzz::WalkTree(k);
  }
  // the same bytes through a stream that delivers a few bytes per read
  CFakeRegistry s;
  try {
    fuzz::ChunkSource src(data, size, 1 + size % 7);
    s.Open(src, int64_t(size));
  } catch (vnExp&) {
  }
  return 0;
}
