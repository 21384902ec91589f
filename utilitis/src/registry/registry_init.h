// The root key's counting initialiser: InitGlobalRegistry and the object
// that calls it.
//
// registry/registry.h includes this, so every unit that includes it calls
// InitGlobalRegistry after its CTimeInit; envMgr/startup.cpp makes the first
// call, ahead of every other static object of the library.
#ifndef VORN_REGISTRY_REGISTRY_INIT_H
#define VORN_REGISTRY_REGISTRY_INIT_H

#include <stdint.h>

#include "strings/exspec.h"

namespace Vorn {

uint32_t* GetGlobalRegistryInitCounter() VN_NOTHROW;
// Counts; the first call binds g_globalRegistry to a new empty key.
void InitGlobalRegistry();

class CGlobalRegistryInit {
 public:
  CGlobalRegistryInit() { InitGlobalRegistry(); }
};
static CGlobalRegistryInit s_vnGlobalRegistryInit;

}  // namespace Vorn

#endif
