// The library's start-up order.
//
// One object per start-up step, in the order below. Their priority puts
// them ahead of every other static object of the library, which all run at
// the default priority: so any static object of the library, or of a
// program built on it, finds the fatal handlers, the limits, the time
// constants, the root key, g_lockGlobalInit, CSysInfo and the log's current
// instance state in place while it is built; and, since whatever these
// steps register for the exit was registered first, still in place while it
// is destroyed.
//
// The per-unit counting objects that the headers declare only count after
// these.
#include "strings/errhandler_init.h"
#include "strings/limits_init.h"
#include "time/time_init.h"
#include "registry/registry_init.h"
#include "envMgr/envmgr_init.h"
#include "log/log_init.h"

namespace Vorn {
namespace {

struct CLogStartUp {
  CLogStartUp() { IMPL::LogStartUp(); }
};

// 101 is the first priority open to programs; lower numbers run first.
CErrHandlerInit s_errHandlerInit __attribute__((init_priority(101)));
CLimitsInit s_limitsInit __attribute__((init_priority(102)));
CTimeInit s_timeInit __attribute__((init_priority(103)));
CGlobalRegistryInit s_globalRegistryInit __attribute__((init_priority(104)));
EnvMgrInit s_envMgrInit __attribute__((init_priority(105)));
CLogStartUp s_logStartUp __attribute__((init_priority(106)));

}  // namespace
}  // namespace Vorn
