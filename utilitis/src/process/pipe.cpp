// Pipe ends and the timed read.
#include "process/process.h"
#include "process/process_impl.h"
#include "misc/misc.h"
#include "sysinfo/sysinfo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace Vorn {

namespace IMPL {
// Binds fd to the end: the old descriptor is let go (closed by its last
// holder), the new one held with a count of 1.
void BindPipeEnd(CPipe& end, int fd) {
  CSysFile& f = end;
  try {
    f.Attach(fd);
  } catch (const sysfileExp& e) {
    throw pipeExp(e.m_strMsg, e.m_nCode);
  }
}
void NamePipeEnd(CPipe& end, const stringEx& name) {
  CSysFile& f = end;
  f.m_strPath = name;
}
}  // namespace IMPL

namespace {

const ErrText kPipeErrs[] = {
    {ENFILE, "the maximum allowable number of files is currently open in the system"},
    {EMFILE, "the maximum file descriptors are currently open in the calling process"},
    {0, nullptr}};
const ErrText kDupErrs[] = {
    {EBADF, "invalid file descriptor"},
    {EMFILE, "the number of file descriptors in use by this process would exceed"},
    {0, nullptr}};
const ErrText kPollErrs[] = {
    {EINVAL, "nfds is greater than OPEN_MAX, or at least one fd is not qualified"},
    {EAGAIN, "the allocation of internal data structures failed"},
    {0, nullptr}};

}  // namespace

void CPipe::CreatePair(CPipe& readEnd, CPipe& writeEnd, int, int) VN_THROWS(pipeExp) {
  int fds[2];
  // Close-on-exec: a child must not inherit the ends (a write end left in a
  // child keeps its reader from ever seeing the end of the data). Process
  // creation puts the child's ends on its standard descriptors itself.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    throw pipeExp(CExpMsg("CPipe::CreatePair", "failed create pipe pair")
                      .AddSysError(err, kPipeErrs)
                      .Str(),
                  kPipeErrCreate);
  }
  // Both new descriptors are held before an old one is let go, so a failed
  // close leaves nothing behind.
  CPipe r, w;
  IMPL::BindPipeEnd(r, fds[0]);
  IMPL::BindPipeEnd(w, fds[1]);
  IMPL::NamePipeEnd(r, stringEx("unnamed pipe for receiving"));
  IMPL::NamePipeEnd(w, stringEx("unnamed pipe for sending"));
  try {
    static_cast<CSysFile&>(readEnd) = r;
    static_cast<CSysFile&>(writeEnd) = w;
  } catch (const sysfileExp& e) {
    throw pipeExp(e.m_strMsg, e.m_nCode);
  }
}

CPipe CPipe::Duplicate() const VN_THROWS(pipeExp) {
  // F_DUPFD waits on no other party: an interruption is retried a bounded
  // number of times.
  const int fd = RetryInterrupted([&] { return ::fcntl(GetFd(), F_DUPFD_CLOEXEC, 0); });
  if (fd < 0) {
    int err = errno;
    // fcntl reports a bad descriptor number as EBADF like dup does
    throw pipeExp(CExpMsg("CPipe::Duplicate", "failed duplicate file descriptor")
                      .AddSysError(err, kDupErrs)
                      .Str(),
                  kPipeErrDup);
  }
  CPipe result;
  IMPL::BindPipeEnd(result, fd);
  IMPL::NamePipeEnd(result, GetPath());
  return result;
}

int CPipe::GetTotalBytesCouldBeReadNow() const VN_THROWS(pipeExp) {
  int n = 0;
  // FIONREAD waits on no one either.
  const int r = RetryInterrupted([&] { return ::ioctl(GetFd(), FIONREAD, &n); });
  if (r < 0) {
    const int err = errno;
    throw pipeExp(CExpMsg("CPipe::GetTotalBytesCouldBeReadNow", "failed execute ioctl command")
                      .Add("error number", int64_t(err))
                      .Add("system desc", GetSysErrorDesc(err))
                      .Str(),
                  kPipeErrPoll);
  }
  return n;
}

size_t CPipe::Read(void* buffer, size_t count, bool all) VN_THROWS(pipeExp) {
  try {
    if (!all) return CSysFile::Read(buffer, count);
    size_t total = 0;
    while (total < count) {
      const size_t n = CSysFile::Read(static_cast<char*>(buffer) + total, count - total);
      if (n == 0) break;
      total += n;
    }
    return total;
  } catch (const pipeExp&) {
    throw;
  } catch (const sysfileExp& e) {
    throw pipeExp(e.m_strMsg, e.m_nCode);
  }
}

void CPipe::Peek(void*, size_t) VN_THROWS(pipeExp) {
  throw pipeExp(CExpMsg("CPipe::Peek", "pipe peek is not support on this platform").Str(),
                kPipeErrPeek);
}

namespace {
int WaitMs(const CTimeSpan& remaining) {
  const int64_t ms = remaining.GetTimeSpan() / 1000;
  if (ms > 2147483647) return 2147483647;
  if (ms < -2147483647 - 1) return -2147483647 - 1;
  return static_cast<int>(ms);
}
}  // namespace

size_t SystemPoll(CPipe& end, void* buffer, size_t count, const CTimeSpan& timeout, bool all)
    VN_THROWS(pipeExp, abi::__forced_unwind&) {
  char* const out = static_cast<char*>(buffer);
  size_t got = 0;
  try {
    CTimeSpan start;
    if (!all) start = CTimeSpan(int64_t(GetTickCount64()) * 1000);
    CTimeSpan remaining = timeout;
    for (;;) {
      pollfd p;
      p.fd = end.GetFd();
      p.events = POLLIN | POLLHUP;
      p.revents = 0;
      const int ms = WaitMs(remaining);
      // A signal cuts the wait short: wait again only for the time left.
      const uint64_t pollStart = GetTickCount64();
      int r;
      for (;;) {
        int left = ms;
        if (ms > 0) {
          const uint64_t spent = GetTickCount64() - pollStart;
          left = spent >= uint64_t(ms) ? 0 : ms - int(spent);
        }
        r = ::poll(&p, 1, ms < 0 ? -1 : left);
        if (r >= 0 || errno != EINTR) break;
      }
      if (r < 0) {
        const int err = errno;
        throw pipeExp(CExpMsg("SystemPoll", "failed polling on specified comm port")
                          .Add("error number", int64_t(err))
                          .Add("system desc", CExpMsg::SysErrorDesc(err, kPollErrs))
                          .Str(),
                      kPipeErrPoll);
      }
      if (r == 0) return got;
      const size_t n = end.CSysFile::Read(out + got, count - got);
      if (n == 0) return got;
      got += n;
      if (got >= count) return got;
      if (all) return got + end.Read(out + got, count - got, true);
      const CTimeSpan elapsed = CTimeSpan(int64_t(GetTickCount64()) * 1000) - start;
      if (elapsed >= timeout) return got;
      remaining = timeout - elapsed;
    }
  } catch (const pipeExp&) {
    throw;
  } catch (const sysfileExp& e) {
    throw pipeExp(e.m_strMsg, e.m_nCode);
  }
}

}  // namespace Vorn
