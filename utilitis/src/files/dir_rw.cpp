// Whole-file read and write under non-waiting share locks.
//
// One algorithm for the byte, narrow and wide forms; only the unit differs.
// The read goes straight into the output's own buffer, the write straight
// from the caller's buffer.
#include "files/files.h"
#include "files/dir_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

namespace Vorn {

namespace {

template <class S>
void ReadWhole(const stringEx& path, S& out, struct stat& st) {
  typedef typename std::remove_cv<
      typename std::remove_pointer<decltype(out.data())>::type>::type Unit;
  const size_t u = sizeof(Unit);

  out.clear();
  if (path.empty()) throw dirExp(CExpMsg("CDir::ReadFile", "read what ?").Str(), kDirErrEmpty);

  CSysFile f;
  f.Open(path, O_RDONLY | O_NONBLOCK, 0, kShareRead, 0666, 0);
  IMPL::RequireRegular(f, st, false, "not a regular file: only regular files are read whole");
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) return;

  // Whole units, one partial unit and the terminator. No room is memory
  // running out, not a fault of the file: std::bad_alloc passes.
  out.alloc((size + u - 1) / u + 1);
  char* buf = reinterpret_cast<char*>(out.get_buffer());

  // A read may stop short (over 2 GiB on Linux, FUSE, NFS): go on until the
  // size found or the end of the file.
  size_t got = 0;
  while (got < size) {
    size_t n = f.Read(buf + got, size - got);
    if (n == 0) break;
    got += n;
  }
  out.set_length(got / u);
  if (u == 1) buf[got] = 0;  // byte form too: callers may view it as text
}

template <class S>
void WriteWhole(const stringEx& path, const S& data, bool flush, bool append) {
  typedef typename std::remove_cv<
      typename std::remove_pointer<decltype(data.data())>::type>::type Unit;

  if (path.empty()) throw dirExp(CExpMsg("CDir::WriteFile", "write what ?").Str(), kDirErrEmpty);
  const char* bytes = reinterpret_cast<const char*>(data.data());
  const size_t len = data.size() * sizeof(Unit);

  CSysFile f;
  bool made;
  IMPL::OpenForWriting(f, path, 0666, true, made);
  struct stat st;
  IMPL::RequireRegular(f, st, true, "not a regular file: only regular files are written whole");
  const int fd = f.GetFd();
  const int64_t oldSize = static_cast<int64_t>(st.st_size);
  const int64_t base = append ? oldSize : 0;

  // Reserve the new length before any old byte is overwritten, so a full
  // device fails here with the old content intact.
  int err = ReserveFileSpace(fd, base, static_cast<int64_t>(len));
  if (err != 0 && err != EOPNOTSUPP) {
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_size != oldSize)
      (void)RetryInterrupted([&] { return ::ftruncate(fd, static_cast<off_t>(oldSize)); });
    throw FilesWriteError(f.GetPath(), err);
  }

  f.SeekFromBegin(base);
  size_t done = 0;
  try {
    while (done < len) {
      size_t n = f.Write(bytes + done, len - done);
      if (n == 0)
        throw sysfileExp(FilesWriteMsg(f.GetPath())
                             .AddU("written", done)
                             .AddU("to write", len)
                             .Add("error desc", "the file accepted no more bytes")
                             .Str(),
                         kSysFileErrWrite);
      done += n;
    }
  } catch (const sysfileExp&) {
    // An append that failed, or a replace that wrote nothing, leaves the
    // file as it was (less the room reserved for it).
    if (append || done == 0)
      (void)RetryInterrupted([&] { return ::ftruncate(fd, static_cast<off_t>(oldSize)); });
    throw;
  }
  if (!append) f.ResizeToCurrentPos();
  if (flush) f.Flush();
}

}  // namespace

void IMPL::RequireRegular(int fd, const stringEx& path, struct stat& st, bool writing,
                          const char* desc) {
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    throw writing ? FilesWriteError(path, err) : IMPL::FilesReadError(path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    CExpMsg m = writing ? FilesWriteMsg(path) : IMPL::FilesReadMsg(path);
    throw sysfileExp(m.Add("error desc", desc).Str(), writing ? kSysFileErrWrite : kSysFileErrRead);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

void IMPL::RequireRegular(CSysFile& f, struct stat& st, bool writing, const char* desc) {
  RequireRegular(f.GetFd(), f.GetPath(), st, writing, desc);
}

void CDir::ReadFile(const stringEx& path, byteEx& out)
    VN_THROWS(fileExp, dirExp, std::bad_alloc) {
  struct stat st;
  ReadWhole(path, out, st);
}
void CDir::ReadFile(const stringEx& path, stringEx& out)
    VN_THROWS(fileExp, dirExp, std::bad_alloc) {
  struct stat st;
  ReadWhole(path, out, st);
}
void CDir::ReadFile(const stringEx& path, wstringEx& out)
    VN_THROWS(fileExp, dirExp, std::bad_alloc) {
  struct stat st;
  ReadWhole(path, out, st);
}
void CDir::ReadFile(const stringEx& path, byteEx& out, struct stat& st)
    VN_THROWS(fileExp, dirExp, std::bad_alloc) {
  ReadWhole(path, out, st);
}

void CDir::WriteFile(const stringEx& path, const byteEx& data, bool flush, bool append)
    VN_THROWS(fileExp, dirExp) {
  WriteWhole(path, data, flush, append);
}
void CDir::WriteFile(const stringEx& path, const stringEx& data, bool flush, bool append)
    VN_THROWS(fileExp, dirExp) {
  WriteWhole(path, data, flush, append);
}
void CDir::WriteFile(const stringEx& path, const wstringEx& data, bool flush, bool append)
    VN_THROWS(fileExp, dirExp) {
  WriteWhole(path, data, flush, append);
}

}  // namespace Vorn
