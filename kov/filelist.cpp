// The file list: named files looked up, patterns listed, and the folders a
// recursive listing cannot read found out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "kov/kov.h"

namespace Kov {

namespace {

// A pattern whose name part holds no wildcard names one entry of one folder:
// a status query of that path finds what listing the whole folder would.
// False when the pattern needs the listing; else found tells whether the
// path names a file.
bool NamedFile(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
               Vorn::stringEx& path, bool& found) {
  if (s.recursive || pattern.empty()) return false;
  const Vorn::stringEx norm = Vorn::CDir::NormalizePath(pattern);
  if (norm.empty() || norm[norm.size() - 1] == '/') return false;
  const bool absolute = Vorn::CDir::IsAbsolutePath(norm);
  if (Vorn::CDir::IsDir(absolute ? norm : cwd.m_strPath + norm)) return false;   // lists the folder
  const size_t slash = norm.rfind('/');
  const Vorn::stringEx name = slash == Vorn::stringEx::npos ? norm : norm.substr(slash + 1);
  if (name.find_first_of("*?") != Vorn::stringEx::npos) return false;
  // a listing names entries in the system's text; a name that text would
  // change can only be found through it
  if (Vorn::MBToSys(name) != name) return false;

  // the folder is bound as the listing binds it, failures alike
  Vorn::CDir dir;
  if (slash == Vorn::stringEx::npos) {
    dir = cwd;
  } else {
    const Vorn::stringEx dirPart = Vorn::CDir::NormalizePath(norm.substr(0, slash + 1));
    if (dirPart == "./")
      dir = cwd;
    else if (Vorn::CDir::IsAbsolutePath(dirPart))
      dir.Open(dirPart, false, false);
    else
      dir = cwd.OpenSubDir(dirPart, false);
  }
  found = false;
  if (name[0] == '.' && s.errStop) return true;   // hidden names are not listed then
  // a folder that cannot be read lists nothing
  const int fd = open(dir.m_strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  close(fd);
  path = dir.m_strPath + name;
  struct stat st;
  found = stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  return true;
}

// A folder that a listing reads but cannot, and why.
struct DirError {
  Vorn::stringEx path, reason;
};

// The listing leaves such folders out without a word; this walks the tree
// as it does (hidden folders only when it lists hidden names, links to
// folders followed, a folder already on the way down not again, one open
// folder per level) and notes each one it cannot read. A folder that can be
// listed but not entered (r without x) counts: no status of its entries can
// be read, so its files and sub-folders are skipped as well.
void WalkForDirErrors(const std::string& dir, bool includeHidden, bool descend,
                      std::vector<std::pair<dev_t, ino_t>>& way, std::vector<DirError>& errors) {
  DIR* d = opendir(dir.c_str());
  struct stat here;
  if (!d || fstatat(dirfd(d), ".", &here, 0) != 0) {
    const int err = errno;
    if (d) closedir(d);
    if (err == ENOMEM) throw std::bad_alloc();   // not the folder's fault
    const size_t n = dir.size() > 1 ? dir.size() - 1 : dir.size();   // named as listed: no final "/"
    errors.push_back({Vorn::stringEx(dir.c_str(), n), strerror(err)});
    return;
  }
  if (!descend) {
    closedir(d);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (!includeHidden || !name[1] || (name[1] == '.' && !name[2]))) continue;
    // no status query for what the listing already says is not a folder
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK && e->d_type != DT_DIR) continue;
    const std::string path = dir + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // a folder past the path-length limit; a broken link is no folder
      const int err = errno;
      if (fstatat(dirfd(d), name, &st, 0) == 0 && S_ISDIR(st.st_mode))
        errors.push_back({path.c_str(), strerror(err)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    bool onWay = false;
    for (const auto& w : way) onWay = onWay || w == id;
    if (onWay) continue;
    way.push_back(id);
    WalkForDirErrors(path + "/", includeHidden, true, way, errors);
    way.pop_back();
  }
  closedir(d);
}

// The folder a pattern lists from: the pattern itself when it names a
// folder, else its part up to the last "/", else the working folder; with
// -s its whole tree.
void FindDirErrors(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
                   std::vector<DirError>& errors) {
  std::string root(pattern.c_str(), pattern.size());
  struct stat st;
  if (root.empty() || root.back() != '/') {
    if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      root += '/';
    } else {
      const size_t slash = root.rfind('/');
      root = slash == std::string::npos ? std::string() : root.substr(0, slash + 1);
    }
  }
  if (root.empty() || root[0] != '/') root.insert(0, cwd.m_strPath.c_str(), cwd.m_strPath.size());
  // a folder that is not there fails the listing itself
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::pair<dev_t, ino_t>> way{{st.st_dev, st.st_ino}};
  WalkForDirErrors(root, !s.errStop, s.recursive, way, errors);
}

// A pattern without wildcards names one file: finding none is an error.
bool IsWildcardPattern(const Vorn::stringEx& pattern) {
  return pattern.find_first_of("*?") != Vorn::stringEx::npos;
}

}  // namespace

// Links to folders inside a recursive listing can reach a file along two
// paths: each file once.
bool FilesOfPattern(const Settings& s, const Vorn::CDir& dir, const Vorn::stringEx& pattern,
                     std::vector<Vorn::stringEx>& files) {
  Vorn::stringEx named;
  bool hit = false;
  if (NamedFile(s, dir, pattern, named, hit)) {
    if (hit) files.push_back(named);
    return hit;
  }
  std::vector<Vorn::stringEx> found;
  Vorn::stringEx pat = pattern;
  dir.GetAllFiles(found, pat, s.recursive, !s.errStop, false);
  std::set<std::pair<dev_t, ino_t>> seen;
  for (auto& f : found) {
    struct stat st;
    if (stat(f.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    files.push_back(f);
  }
  return !found.empty();
}

bool BuildFileList(const Settings& s, std::vector<Vorn::stringEx>& files, int& exitCode) {
  exitCode = -1;
  Vorn::CDir dir;
  dir.Open(".", false, false);
  std::vector<Vorn::stringEx> missing;
  std::vector<DirError> dirErrors;
  // A listing that fails (no descriptor left, EIO) is no listing: the
  // folders it could not read are reported, and no file is touched.
  bool listingFailed = false;
  for (const auto& p : s.patterns) {
    FindDirErrors(s, dir, p, dirErrors);
    try {
      if (!FilesOfPattern(s, dir, p, files) && !IsWildcardPattern(p)) missing.push_back(p);
    } catch (const Vorn::dirExp&) {
      if (dirErrors.empty()) throw;
      listingFailed = true;
      break;
    }
  }
  std::set<Vorn::stringEx> reported;   // patterns share folders
  for (const auto& e : dirErrors) {
    if (!reported.insert(e.path).second) continue;
    ReportError("[ERROR] can't read the folder: ", e.path, e.reason);
    if (s.errStop || listingFailed) {
      ReportUntouched(true);
      return false;
    }
  }
  if (files.empty()) {
    std::cerr << "[FATAL ERROR] can't find the file(s)!\n";
    std::cerr.flush();
    return false;
  }
  for (const auto& p : missing) {
    ReportError("[ERROR] can't find the file: ", p);
    if (s.errStop) {
      ReportUntouched(true);
      return false;
    }
  }
  exitCode = 0;
  return true;
}

}  // namespace Kov
