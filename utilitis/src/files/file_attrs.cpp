// Copying a file's extended attributes to another open file.
#include "files/file_attrs_impl.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

namespace Vorn {
namespace IMPL {

namespace {

// A list or value that may grow between asking its size and reading it is
// asked again, a few times.
const int kSizeRetries = 8;

// The names of fd's extended attributes (only the one named only, when
// given); an unsupported file system has none.
bool Names(int fd, std::vector<std::string>& names, const char* only) {
  names.clear();
  for (int i = 0; i < kSizeRetries; ++i) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    std::string list(size_t(n), '\0');
    n = flistxattr(fd, &list[0], list.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return false;
    for (size_t at = 0; at < size_t(n);) {
      const size_t len = strlen(list.c_str() + at);
      if (len && (!only || list.compare(at, len, only) == 0))
        names.push_back(list.substr(at, len));
      at += len + 1;
    }
    return true;
  }
  errno = ERANGE;
  return false;
}

bool Value(int fd, const std::string& name, std::string& value) {
  for (int i = 0; i < kSizeRetries; ++i) {
    ssize_t n = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    value.assign(size_t(n), '\0');
    n = fgetxattr(fd, name.c_str(), &value[0], value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return false;
    value.resize(size_t(n));
    return true;
  }
  errno = ERANGE;
  return false;
}

}  // namespace

const char kAccessAclAttr[] = "system.posix_acl_access";

bool CopyExtendedAttributes(int from, int to, const char* only) {
  std::vector<std::string> have, extra;
  if (!Names(from, have, only) || !Names(to, extra, only)) return false;
  std::string value;
  for (const std::string& name : have)
    if (!Value(from, name, value) || fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  for (const std::string& name : extra) {
    bool kept = false;
    for (const std::string& h : have) kept = kept || h == name;
    if (!kept && fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  return true;
}

}  // namespace IMPL
}  // namespace Vorn
