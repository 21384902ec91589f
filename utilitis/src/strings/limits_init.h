// The library limits and their counting initialiser, CLimitsInit.
//
// strings/strings.h includes this right after the fatal-error initialiser;
// envMgr/startup.cpp constructs the first CLimitsInit, ahead of every other
// static object of the library.
#ifndef VORN_STRINGS_LIMITS_INIT_H
#define VORN_STRINGS_LIMITS_INIT_H

#include <stdint.h>

#include "strings/exspec.h"

namespace Vorn {

extern int64_t g_i64Max;
extern int64_t g_i64Min;   // also "unbounded" in size arguments
extern uint64_t g_u64Max;
extern uint64_t g_u64Min;

uint32_t* GetLimitsConstantsCounter() VN_NOTHROW;

// One per including unit; the first sets the limits, so code in any
// static initialiser after it sees the final values.
class CLimitsInit {
 public:
  CLimitsInit() VN_NOTHROW {
    uint32_t* c = GetLimitsConstantsCounter();
    if ((*c)++ == 0) {
      g_i64Max = INT64_MAX;
      g_i64Min = INT64_MIN;
      g_u64Max = UINT64_MAX;
      g_u64Min = 0;
    }
  }
};
static CLimitsInit s_vnLimitsInit;

}  // namespace Vorn

#endif
