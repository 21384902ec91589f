// The log module's start-up step: builds the state of the current instance
// and registers its release for the exit, once per process.
//
// log.cpp's own initialiser takes it; envMgr/startup.cpp takes it first,
// after the counting initialisers, so that the release at exit comes after
// every other static object of the library is gone: any of them may log
// while it is built and while it is destroyed.
#ifndef VORN_LOG_LOG_INIT_H
#define VORN_LOG_LOG_INIT_H

#include "strings/exspec.h"

namespace Vorn {
namespace IMPL {
void LogStartUp() VN_NOTHROW;
}  // namespace IMPL
}  // namespace Vorn

#endif
