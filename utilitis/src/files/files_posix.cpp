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

#include <vector>

namespace Vorn {
namespace IMPL {

namespace {
const ErrText kWideNameErrs[] = {{EILSEQ, "the name has no exact form in the system encoding"},
                                 {0, nullptr}};
const ErrText kNulNameErrs[] = {{EINVAL, "the name holds a NUL"}, {0, nullptr}};
}  // namespace

stringEx FilesNarrowToSys(const stringEx& name) {
  stringEx sys;
  if (MBToSys(name).terminated_name(sys)) return sys;
  throw FilesSysError("FilesNarrowToSys", "failed hand the name to the system", name, EINVAL,
                      kNulNameErrs, kSysFileErrOpen);
}

// Narrowed as it came, "caf\u00e9" and "caf\u00e8" would both open "caf?" in
// the C locale: a name that does not convert exactly names no file.
stringEx FilesWideToSys(const wstringEx& name) {
  stringEx sys;
  if (WCToSysExact(name, sys)) return FilesNarrowToSys(sys);
  throw FilesSysError("FilesWideToSys", "failed convert the name to the system encoding",
                      WCToSys(name), EILSEQ, kWideNameErrs, kSysFileErrOpen);
}

void FilesDebugLog(const char* category, const char* format, ...) {
  // Formatted whole (records carry full paths); the log cuts the text to its
  // own maximum length.
  char small[1024];
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0 || size_t(n) < sizeof small) {
    va_end(again);
    CLog::DebugF(category, "%s", n < 0 ? "" : small);
    return;
  }
  std::vector<char> text(size_t(n) + 1);
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  CLog::DebugF(category, "%s", text.data());
}

}  // namespace IMPL

int ReserveFileSpace(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  // Mode 0: real blocks, never an emulation that writes the file.
  const int rc = RetryInterrupted(
      [&] { return ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)); });
  if (rc == 0) return 0;
  int err = errno;
  return err == ENOSYS ? EOPNOTSUPP : err;
}

}  // namespace Vorn
