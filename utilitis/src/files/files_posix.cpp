// Platform layer of the files module: name conversion, debug records and
// space reservation.
#include "files/files.h"
#include "TextConv/TextConv.h"
#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace Vorn {
namespace IMPL {

stringEx FilesNarrowToSys(const stringEx& name) { return MBToSys(name); }

stringEx FilesWideToSys(const wstringEx& name) { return WCToSys(name); }

void FilesDebugLog(const char* category, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  CLog::DebugF(category, "%s", text);
}

}  // namespace IMPL

int ReserveFileSpace(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  int rc;
  do {
    // Mode 0: real blocks, never an emulation that writes the file.
    rc = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return 0;
  int err = errno;
  return err == ENOSYS ? EOPNOTSUPP : err;
}

}  // namespace Vorn
