// Logging and fatal-error handling.
//
// STAND-IN: only the counting initialiser CErrHandlerInit lives here until
// the logging module replaces this header with the real one (CLog, ILogger,
// the loggers, logExp and the full fatal-error set-up).
//
// strings/strings.h includes this header first of all, with
// VORN_LOG_INIT_ONLY defined, so that every unit constructs CErrHandlerInit
// before anything else. Keep the initialiser block first, self-contained and
// under its own guard; the rest of the header (which may include
// strings/strings.h) goes under the second guard.
#ifndef VORN_LOG_ERRHANDLER_INIT_H
#define VORN_LOG_ERRHANDLER_INIT_H

#include <signal.h>
#include <stdint.h>

namespace Vorn {

// process-wide count of constructed CErrHandlerInit objects
inline uint32_t& ErrHandlerInitCounter() noexcept {
  static uint32_t n = 0;
  return n;
}

// One per including unit, constructed first; the first one sets the
// process's signal dispositions.
class CErrHandlerInit {
 public:
  CErrHandlerInit() noexcept {
    if (ErrHandlerInitCounter()++ == 0) {
      // a closed pipe is reported by write's error, not by a signal
      signal(SIGPIPE, SIG_IGN);
    }
  }
};
static CErrHandlerInit s_vnErrHandlerInit;

}  // namespace Vorn

#endif

#if !defined(VORN_LOG_INIT_ONLY) && !defined(VORN_LOG_LOG_H)
#define VORN_LOG_LOG_H

#include "strings/strings.h"

#endif
