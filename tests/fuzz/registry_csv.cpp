// CSV import into a registry tree through the streaming CSV reader. First
// byte: subkeys, overwrite, delimiter; the rest is the text.
#include "registry_walk.h"

using namespace Vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 128 * 1024) return -1;
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  static const char kDelims[] = {',', ';', '\t', '|'};
  size_t rest = in.Left();
  CFakeRegistry k;
  try {
    CCsvParser p;
    p.Attach(CRefPtr<TDataSource>(new fuzz::ChunkSource(data + 1, rest, 4096)),
             kDelims[(flags >> 2) % 4], '"', (flags & 16) ? "\r\n" : "\n");
    k.ImportCsv(p, flags & 1, flags & 2);
  } catch (vnExp&) {
  }
  fuzz::WalkTree(k);
  return 0;
}
