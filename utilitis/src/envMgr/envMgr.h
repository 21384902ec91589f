// Environment store.
//
// STAND-IN: only the counting initialiser EnvMgrInit lives here until the
// environment-store module replaces this header (CEnvMgr, and a first
// EnvMgrInit that builds g_lockGlobalInit and the system-information
// singleton).
#ifndef VORN_ENVMGR_ENVMGR_H
#define VORN_ENVMGR_ENVMGR_H

#include "strings/strings.h"

namespace Vorn {

inline uint32_t& EnvMgrInitCounter() noexcept {
  static uint32_t n = 0;
  return n;
}

// One per including unit, after CErrHandlerInit and CLimitsInit.
class EnvMgrInit {
 public:
  EnvMgrInit() noexcept { ++EnvMgrInitCounter(); }
};
static EnvMgrInit s_vnEnvMgrInit;

}  // namespace Vorn

#endif
