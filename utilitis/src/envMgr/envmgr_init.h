// EnvMgrInit: the environment store's counting initialiser.
//
// envMgr/envMgr.h includes this; envMgr/startup.cpp constructs the first,
// last of the library's start-up initialisers and ahead of every other
// static object of the library. The first construction builds
// g_lockGlobalInit and the CSysInfo singleton, so both exist before main;
// later ones only count.
#ifndef VORN_ENVMGR_ENVMGR_INIT_H
#define VORN_ENVMGR_ENVMGR_INIT_H

#include <stdint.h>

#include "strings/exspec.h"

namespace Vorn {

namespace IMPL {
// Builds g_lockGlobalInit and CSysInfo (envMgr.cpp).
void EnvMgrFirstInit() VN_NOTHROW;
}  // namespace IMPL

class EnvMgrInit {
 public:
  EnvMgrInit() VN_NOTHROW {
    uint32_t* counter = GetCounter();
    if ((*counter)++ == 0) IMPL::EnvMgrFirstInit();
  }
  // Constructions so far (static initialisers run one after another: no
  // atomics).
  static uint32_t* GetCounter() VN_NOTHROW {
    static uint32_t s_nCounter;
    return &s_nCounter;
  }
};
static EnvMgrInit s_vnEnvMgrInit;

}  // namespace Vorn

#endif
