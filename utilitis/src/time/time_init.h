// CTimeInit: the time module's counting initialiser.
//
// time/time.h includes this, so every unit that includes it constructs one
// after its CErrHandlerInit and CLimitsInit; envMgr/startup.cpp constructs
// the first, ahead of every other static object of the library.
#ifndef VORN_TIME_TIME_INIT_H
#define VORN_TIME_TIME_INIT_H

#include <stdint.h>

#include "strings/exspec.h"

namespace Vorn {

// The first construction in the process sets the constants of CTime and
// CTimeSpan; later ones only count.
class CTimeInit {
 public:
  CTimeInit() VN_NOTHROW;
  static uint32_t* GetCounter() VN_NOTHROW;
};

static CTimeInit s_vnTimeInit;

}  // namespace Vorn

#endif
