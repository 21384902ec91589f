// Private details of envMgr that its tests reach.
#ifndef VORN_ENVMGR_ENVMGR_IMPL_H
#define VORN_ENVMGR_ENVMGR_IMPL_H

namespace Vorn {
namespace IMPL {

// A test hook: told of the steps of a save of the store ("new file": the
// new file is made; "new file's group", "new file's attributes", "new
// file's mode": it is given each, in that order; "new file's bytes": about
// to be written).
extern void (*g_pfnStoreStep)(const char* step);

}  // namespace IMPL
}  // namespace Vorn

#endif
