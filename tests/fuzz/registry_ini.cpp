// INI import into a registry tree. First byte: subkeys, overwrite and the
// line separator; the rest is the text.
#include "registry_walk.h"

using namespace Vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // room for a 30,000-name section path
  if (size > 128 * 1024) return -1;
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  static const char* const kSeps[] = {"\n", "\r\n", "", "\r"};
  stringEx text = in.Rest();
  byteEx bytes = text.AsByteEx();
  CFakeRegistry k;
  try {
    CByteIO io(&bytes, 0);
    CGenericSeekableSource<CByteIO> src(io);
    k.ImportIni(src, flags & 1, flags & 2, kSeps[(flags >> 2) % 4]);
  } catch (vnExp&) {
  }
  fuzz::WalkTree(k);
  return 0;
}
