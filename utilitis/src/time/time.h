// Time and time spans.
//
// STAND-IN: only the counting initialiser CTimeInit lives here until the
// time module replaces this header (CTime, CTimeSpan, timeExp, and the
// constants that the first CTimeInit sets).
#ifndef VORN_TIME_TIME_H
#define VORN_TIME_TIME_H

#include "strings/strings.h"

namespace Vorn {

inline uint32_t& TimeInitCounter() noexcept {
  static uint32_t n = 0;
  return n;
}

// One per including unit, after CErrHandlerInit and CLimitsInit.
class CTimeInit {
 public:
  CTimeInit() noexcept { ++TimeInitCounter(); }
};
static CTimeInit s_vnTimeInit;

}  // namespace Vorn

#endif
