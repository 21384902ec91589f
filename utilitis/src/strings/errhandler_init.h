// CErrHandlerInit: the fatal-error handler's counting initialiser.
//
// Every unit of the library includes this through strings/strings.h, so it
// is each unit's first static object; the first construction of the process
// sets the signal dispositions and installs the fatal handlers, later ones
// only count. The handlers themselves live in log/errhandler.cpp, reached
// through a weak hook, so the ground modules never include log/.
// envMgr/startup.cpp constructs the first one, ahead of every other static
// object of the library.
#ifndef VORN_STRINGS_ERRHANDLER_INIT_H
#define VORN_STRINGS_ERRHANDLER_INIT_H

#include <signal.h>
#include <stdint.h>

#include "strings/exspec.h"

namespace Vorn {

// Sets the dispositions, blocks SIGRTMIN in the calling thread and installs
// the new, unexpected and terminate handlers. Defined by the log module;
// weak, so that a build of the lower modules alone still links (and then
// only ignores SIGPIPE).
void InstallFatalErrorHandlers() VN_NOTHROW __attribute__((weak));

class CErrHandlerInit {
 public:
  CErrHandlerInit() VN_NOTHROW {
    uint32_t* counter = GetCounter();
    if ((*counter)++ == 0) {
      if (&InstallFatalErrorHandlers != nullptr) {
        InstallFatalErrorHandlers();
      } else {
        signal(SIGPIPE, SIG_IGN);
      }
    }
  }
  // The process-wide count of constructions (zero-initialised storage:
  // static initialisers run one after another, so no atomics).
  static uint32_t* GetCounter() VN_NOTHROW {
    static uint32_t s_nCounter;
    return &s_nCounter;
  }
};
static CErrHandlerInit s_vnErrHandlerInit;

// The counter by reference, as the start-up checks of other modules read it.
inline uint32_t& ErrHandlerInitCounter() VN_NOTHROW { return *CErrHandlerInit::GetCounter(); }

}  // namespace Vorn

#endif
