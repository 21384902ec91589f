// CSysFile file times: whole seconds, shifted by the local zone.
#include "files/files.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

namespace Vorn {

namespace {

const ErrText kGetTimeErrs[] = {
    {EIO, "io error occurred while reading from the file system"},
    {EBADF, "invalid file descriptor"},
    {EOVERFLOW, "some fields cannot be represented correctly in the structure"},
    {0, nullptr}};

const ErrText kSetTimeErrs[] = {
    {EBADF, "invalid file descriptor"},
    {EPERM, "the calling process does not have the appropriate privileges"},
    {EACCES, "permission is denied"},
    {EROFS, "the file system containing the file is read-only"},
    {0, nullptr}};

const int64_t kUsPerSec = 1000000;
const int64_t kUsPerMin = 60000000;

CTime FromFileSeconds(time_t sec) {
  return CTime(static_cast<int64_t>(sec) * kUsPerSec -
               static_cast<int64_t>(CTime::GetLocalTimeZone()) * kUsPerMin);
}

// false when the value and the zone shift leave the range of time_t
bool ToFileSeconds(const CTime& t, time_t& sec) {
  int64_t us;
  if (__builtin_add_overflow(t.GetTime(),
                             static_cast<int64_t>(CTime::GetLocalTimeZone()) * kUsPerMin, &us))
    return false;
  sec = static_cast<time_t>(us / kUsPerSec);
  return true;
}

}  // namespace

void CSysFile::GetTime(CTime* creation, CTime* access, CTime* modification)
    VN_THROWS(timeExp, sysfileExp) {
  struct stat st;
  if (::fstat(static_cast<int>(m_nFd), &st) != 0) {
    int err = errno;
    throw IMPL::FilesSysError("CSysFile::GetTime", "failed retrive the file status", m_strPath,
                              err, kGetTimeErrs, kSysFileErrGetTime);
  }
  if (creation) *creation = CTime::InvalidTime;
  if (access) *access = FromFileSeconds(st.st_atime);
  if (modification) *modification = FromFileSeconds(st.st_mtime);
}

// Through the descriptor: the file held, never what its stored name leads
// to now. A missing time is left as the file has it (UTIME_OMIT), with no
// read of it first.
void CSysFile::SetTime(const CTime* /*creation*/, const CTime* access,
                       const CTime* modification) VN_THROWS(timeExp, sysfileExp) {
  if (!access && !modification) return;
  struct timespec times[2];
  const CTime* given[2] = {access, modification};
  for (int i = 0; i < 2; ++i) {
    times[i].tv_nsec = UTIME_OMIT;
    times[i].tv_sec = 0;
    if (!given[i]) continue;
    if (!ToFileSeconds(*given[i], times[i].tv_sec))
      throw sysfileExp(CExpMsg("CSysFile::SetTime", "error setting the file time")
                           .Add("file path", m_strPath)
                           .Add("error desc", "the time is out of the file system's range")
                           .Str(),
                       kSysFileErrSetTime);
    times[i].tv_nsec = 0;
  }
  if (::futimens(static_cast<int>(m_nFd), times) == 0) return;
  int err = errno;
  throw IMPL::FilesSysError("CSysFile::SetTime", "error setting the file time", m_strPath, err,
                            kSetTimeErrs, kSysFileErrSetTime);
}

}  // namespace Vorn
