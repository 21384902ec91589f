// Hard links, symbolic links and launcher scripts.
#include "files/files.h"
#include "files/own_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/sync.h"

namespace Vorn {

namespace {

const ErrText kSymlinkErrs[] = {
    {ENOENT, "invalid shortcut path"},
    {EIO, "io error occurs while reading from or writing to the file system"},
    {EACCES, "permission denied"},
    {EEXIST, "shortcut file already exists"},
    {ENOTDIR, "a component of the prefix of the shortcut is not a directory"},
    {ENOSPC, "out of file system's capacity"},
    {EROFS, "the new symbolic link would reside on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links, or too many levels of target"},
    {ENAMETOOLONG, "shortcut path is too long, or nested symbolic link"},
    {0, nullptr}};

const ErrText kLinkErrs[] = {
    {EPERM, "permission denied, or the old path is a directory"},
    {ENOENT, "invalid path name"},
    {EIO, "io error occurs while reading from or writing to the file system"},
    {EACCES, "permission denied"},
    {EEXIST, "the new path already exists"},
    {EXDEV, "the new path would reside on a different file system"},
    {ENOTDIR, "a component of the prefix of the path is not a directory"},
    {ENOSPC, "out of file system's capacity"},
    {EROFS, "the new path would reside on a read-only file system"},
    {EMLINK, "the max number of links to the old path would exceed"},
    {ELOOP, "a loop exists during symbolic resolution, or too many levels of target"},
    {ENAMETOOLONG, "new path is too long, or nested symbolic link"},
    {0, nullptr}};

// Launchers are executable by everyone but writable by their owner only: a
// script that others may rewrite runs their commands for whoever starts it.
const uint32_t kScriptMode = 0755;

// One shell word in single quotes: nothing inside is expanded, a quote of
// the text itself is closed, escaped and reopened.
stringEx ShellQuote(const stringEx& text) {
  stringEx out("'");
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'')
      out.append("'\\''");
    else
      out += text[i];
  }
  out += '\'';
  return out;
}

stringEx LauncherScript(const stringEx& target, const stringEx& arguments,
                        const stringEx& description, const stringEx& workFolder) {
  const stringEx nl = GetDefaultLineBreak();
  stringEx text("#!/bin/sh");
  text += nl;
  FieldSpans pieces;
  description.Split(pieces, stringEx::attach("\n"));
  if (pieces.empty()) {
    text.append("# ").append(nl);
  } else {
    for (size_t i = 0; i < pieces.size(); ++i)
      text.append("# ").append(description.substr(pieces[i].first, pieces[i].second)).append(nl);
  }
  if (!workFolder.empty()) text.append("cd ").append(ShellQuote(workFolder)).append(nl);
  text.append(ShellQuote(target)).append(" ").append(arguments).append(" \"$@\"").append(nl);
  return text;
}

dirExp ScriptError(const char* what, const stringEx& path, int err) {
  return dirExp(CExpMsg("CDir::MakeSymbolicLink", what).Add("path", path).AddSysError(err).Str(),
                kDirErrSymLink);
}

// The script is written whole under a name of its own beside the path,
// made anew (never through a link, never into another's file) with its
// mode, and only then renamed over the path: whatever stood there, a link
// or a file with other names, is replaced, never written through.
void WriteScript(const stringEx& link, const stringEx& script) {
  stringEx base, own;
  const int dir = IMPL::OpenFolderOf(link, base);
  if (dir < 0) throw ScriptError("failed opening the folder of the script", link, errno);
  struct stat made;
  const int fd = IMPL::MakeOwnFileBeside(dir, base, O_WRONLY, own, made);
  if (fd < 0) {
    const int err = errno;
    ::close(dir);
    throw ScriptError("failed creating the script beside its path", link, err);
  }
  const char* failed = nullptr;
  int err = 0;
  if (RetryInterrupted([&] { return ::fchmod(fd, kScriptMode); }) != 0) {
    failed = "failed giving the script its mode";
    err = errno;
  }
  for (size_t done = 0; !failed && done < script.size();) {
    const ssize_t n = RetryInterrupted(
        [&] { return ::write(fd, script.data() + done, script.size() - done); });
    if (n <= 0) {
      failed = "failed writing the script";
      err = n < 0 ? errno : ENOSPC;
    } else {
      done += size_t(n);
    }
  }
  // On the disk before it takes the name: a crash never leaves an empty
  // launcher in the old file's place.
  if (!failed && RetryInterrupted([&] { return ::fsync(fd); }) != 0) {
    failed = "failed writing the script";
    err = errno;
  }
  if (::close(fd) != 0 && errno != EINTR && !failed) {
    failed = "failed writing the script";
    err = errno;
  }
  if (!failed && ::renameat(dir, own.c_str(), dir, base.c_str()) != 0) {
    failed = "failed putting the script in place";
    err = errno;
  }
  if (failed) (void)IMPL::RemoveOwnAt(dir, own.c_str(), made);
  ::close(dir);
  if (failed) throw ScriptError(failed, link, err);
}

}  // namespace

void CDir::MakeSymbolicLink(const stringEx& linkPath, const stringEx& target,
                            const stringEx& arguments, const stringEx& description,
                            const stringEx& workFolder) VN_THROWS(dirExp) {
  if (linkPath.empty())
    throw dirExp(CExpMsg("CDir::MakeSymbolicLink", "nothing to make").Str(), kDirErrSymLink);
  const stringEx link = NormalizePath(linkPath);
  const stringEx dest = NormalizePath(target);
  if (arguments.empty() && workFolder.empty()) {
    if (::symlink(dest.c_str(), link.c_str()) == 0) return;
    const int err = errno;
    throw dirExp(CExpMsg("CDir::MakeSymbolicLink", "failed create symbolic link")
                     .Add("old path", target)
                     .Add("new path", linkPath)
                     .Add("error number", static_cast<int64_t>(err))
                     .Add("error desc", CExpMsg::SysErrorDesc(err, kSymlinkErrs))
                     .Str(),
                 kDirErrSymLink);
  }
  try {
    const stringEx script =
        LauncherScript(dest, arguments, description, NormalizePath(workFolder));
    WriteScript(link, script);
  } catch (const vnExp& e) {
    throw dirExp(CExpMsg("CDir::MakeSymbolicLink", "failed create shell script")
                     .Add("old path", target)
                     .Add("new path", linkPath)
                     .Add("arguments", arguments)
                     .Add("work folder ", workFolder)  // lined up with "error number"
                     .Nested(e)
                     .Str(),
                 kDirErrSymLink);
  }
}

void CDir::MakeHardLink(const stringEx& newPath, const stringEx& oldPath) VN_THROWS(dirExp) {
  if (newPath.empty())
    throw dirExp(CExpMsg("CDir::MakeHardLink", "nothing to make").Str(), kDirErrHardLink);
  const stringEx to = NormalizePath(newPath);
  const stringEx from = NormalizePath(oldPath);
  // A symbolic link as the old path names the file it points to.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  const int err = errno;
  throw dirExp(CExpMsg("CDir::MakeHardLink", "failed create hard link")
                   .Add("old path", oldPath)
                   .Add("new path", newPath)
                   .Add("error number", static_cast<int64_t>(err))
                   .Add("error desc", CExpMsg::SysErrorDesc(err, kLinkErrs))
                   .Str(),
               kDirErrHardLink);
}

}  // namespace Vorn
