// Registry image: temporary until the stream module lands.
#include "registry/registry_impl.h"
namespace Vorn {
void CFakeRegistry::_SaveToPath(const stringEx& path, int32_t) VN_THROWS(regExp) {
  throw regExp(CExpMsg("CFakeRegistry::Save", "failed open file").Add("file name", path).Str(), 5);
}
}
