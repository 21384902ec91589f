// The file list: named files looked up, patterns listed through held folder
// descriptors, and the folders a listing cannot read found out.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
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

// A folder that a listing reads but cannot, and why.
struct DirError {
  Vorn::stringEx path, reason;
};

typedef std::pair<dev_t, ino_t> Id;

// Closes a descriptor on the way out.
struct Held {
  int fd;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder's path as the error lines name it: without its final "/".
Vorn::stringEx Named(const Vorn::stringEx& dir) {
  return dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
}

// Where a pattern lists: the folder bound as the library's listing binds it
// (so a missing one fails alike), the name part to match, and how the folder
// is reached: where cwd is the working folder and the folder lies below it,
// from the working folder itself (the path above is no part of what was
// typed, and may have changed since), else by its path.
void SplitPattern(const Vorn::CDir& cwd, const Vorn::stringEx& pattern, Vorn::stringEx& dir,
                  Vorn::stringEx& name, Vorn::stringEx& reach) {
  dir = cwd.m_strPath;
  name = "*";
  const bool working = cwd.m_strPath == Vorn::CDir::GetPwd();
  reach = working ? Vorn::stringEx("./") : dir;
  if (pattern.empty()) return;
  const Vorn::stringEx norm = Vorn::CDir::NormalizePath(pattern);
  const bool absolute = Vorn::CDir::IsAbsolutePath(norm);
  Vorn::stringEx dirPart;
  if (norm[norm.size() - 1] == '/' || Vorn::CDir::IsDir(absolute ? norm : cwd.m_strPath + norm)) {
    dirPart = Vorn::CDir::NormalizeDirPath(norm);
  } else {
    const size_t slash = norm.rfind('/');
    if (slash == Vorn::stringEx::npos) {
      dirPart = "./";
      name = norm;
    } else {
      dirPart = Vorn::CDir::NormalizePath(norm.substr(0, slash + 1));
      name = norm.substr(slash + 1);
    }
    if (name.empty()) name = "*";
  }
  if (dirPart == "./") return;
  Vorn::CDir bound;
  if (Vorn::CDir::IsAbsolutePath(dirPart))
    bound.Open(dirPart, false, false);
  else
    bound = cwd.OpenSubDir(dirPart, false);
  dir = bound.m_strPath;
  const Vorn::stringEx& here = cwd.m_strPath;
  reach = working && dir.compare(0, here.size(), here) == 0 ? "./" + dir.substr(here.size()) : dir;
}

// Whether a folder's open failed for a cause the listing names and passes
// over (the caller's rights, a folder gone or no longer one, a path the
// system will not look up), not a listing that cannot be read.
bool FolderNotRead(int err) {
  return err == EACCES || err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
}

// Ends the run as a listing that cannot be read does, the cause in the
// open's words; memory running out is not the entry's fault and is said so.
[[noreturn]] void ListingFailed(const char* where, const char* what, const char* label,
                                const Vorn::stringEx& path, int err) {
  if (err == ENOMEM) throw std::bad_alloc();
  throw Vorn::dirExp(Vorn::CExpMsg(where, what)
                         .Add(label, path)
                         .AddSysError(err, Vorn::IMPL::kFilesOpenErrs)
                         .Str(),
                     Vorn::kDirErrReadDir);
}

// A folder a listing could not open or read the status of, judged by its
// cause: one FolderNotRead names is noted and passed over, anything else
// ends the run.
void FolderFailed(const char* where, const char* what, const Vorn::stringEx& path, int err,
                  std::vector<DirError>& errors) {
  if (!FolderNotRead(err)) ListingFailed(where, what, "folder", path, err);
  errors.push_back({path, strerror(err)});
}

// The folder reach names, opened: the folders of its path followed, links
// and all; the name it ends in judged as an entry of a listing is. -1 with
// errno; where that name is a link not followed, link is set to its owner.
int OpenJudged(const Vorn::stringEx& reach, int flags, uid_t* link) {
  Vorn::stringEx up = reach, name;
  while (up.size() > 1 && up[up.size() - 1] == '/') up.resize(up.size() - 1);
  const size_t slash = up.rfind('/');
  if (slash != Vorn::stringEx::npos) {
    name = up.substr(slash + 1);
    up.resize(slash + 1);
  }
  // the working folder, or "/"
  if (name.empty() || name == "." || name == "..")
    return Vorn::RetryInterrupted([&] { return ::open(reach.c_str(), flags); });
  const Held above{Vorn::RetryInterrupted(
      [&] { return ::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); })};
  if (above.fd < 0) return -1;
  const int fd = Vorn::CTreeWalk::OpenAt(above.fd, name.c_str(), flags, Vorn::TreeLinks::kTrusted);
  const int err = errno;
  struct stat lst;
  if (fd < 0 && err == ELOOP &&
      StatusAt(above.fd, name.c_str(), lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
    *link = lst.st_uid;
  errno = err;
  return fd;
}

// Whether a status query of a name in a folder held open failed for what
// the listing reads as no file there: nothing by that name, or a link that
// leads nowhere (as the tree walk judges one).
bool NoFileThere(int err) { return Vorn::IMPL::LeadsNowhere(err); }

const uid_t kNoLink = static_cast<uid_t>(-1);

// The folder a pattern lists or names a file in, as the caller gave it (see
// OpenJudged): its descriptor, or -1 with the reason noted where it cannot
// be read (FolderNotRead). A folder that can be listed but not entered (r
// without x) counts: no status of its entries can be read. Any other
// failure to open it ends the run, as a listing that cannot be read does.
int OpenPatternFolder(const Vorn::stringEx& dir, const Vorn::stringEx& reach,
                      std::vector<DirError>& errors, struct stat& st) {
  uid_t link = kNoLink;
  int fd = OpenJudged(reach, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, &link);
  int err = errno;
  if (link != kNoLink) {
    errors.push_back({Named(dir), NotFollowedReason(link)});
    return -1;
  }
  if (fd >= 0) {
    if (StatusAt(fd, ".", st, 0) == 0) return fd;
    err = errno;
    ::close(fd);
  }
  FolderFailed("OpenPatternFolder", "failed open the folder of a pattern", Named(dir), err, errors);
  return -1;
}

// Gathers a tree's files into the list, in the listing's order: a folder's
// files, then each sub-folder's tree (with -s). Hidden names only when asked
// for; the walk follows the caller's own links and root's, as far as they
// lead through no other user's; a link it does not follow to a file is
// listed, to be refused when it is opened (where it is named), and one to a
// folder is noted as a folder not read.
class Gatherer : public Vorn::CTreeVisitor {
 public:
  Gatherer(const Settings& s, const Vorn::stringEx& pattern, FileList& list,
           std::vector<DirError>& errors)
      : s_(s), pattern_(pattern), list_(list), errors_(errors) {}

  void Start(const Vorn::stringEx& dir, const Vorn::stringEx& reach, const struct stat& st) {
    way_.assign(1, Level{dir, reach, st.st_dev, st.st_ino, kNone});
  }
  bool Found() const { return found_; }

  void OnEntry(const Vorn::CTreeEntry& e) override {
    if (Hidden(e.m_pszName)) return;
    const bool notFollowed = S_ISLNK(e.m_lst.st_mode) && !e.m_bFollowed;
    struct stat end = e.m_st;
    // a link not followed is judged by what it leads to, as a listing sees
    // it, without opening it; one that leads nowhere is no file
    if (notFollowed && StatusAt(e.m_nDir, e.m_pszName, end, 0) != 0) {
      const int err = errno;
      if (NoFileThere(err)) return;
      ListingFailed("Gatherer::OnEntry", "failed read the status of a link's end", "link", Path(e),
                    err);
    }
    if (S_ISDIR(end.st_mode)) {
      if (notFollowed && s_.recursive)
        errors_.push_back({Path(e), NotFollowedReason(e.m_lst.st_uid)});
      return;
    }
    if (!Vorn::stringEx::attach(e.m_pszName).WildcardMatch(pattern_, 0)) return;
    found_ = true;
    // reached along two paths (links): once; a link refused is its own entry
    const struct stat& id = notFollowed ? e.m_lst : e.m_st;
    if (!seen_.insert(Id(id.st_dev, id.st_ino)).second) return;
    Level& in = way_[e.m_nDepth];
    if (in.index == kNone) {   // a folder enters the list with its first file
      in.index = list_.folders.size();
      list_.folders.push_back({in.path, in.reach, in.dev, in.ino});
    }
    list_.files.push_back({in.index, e.m_pszName, Path(e)});
  }

  bool OnEnter(const Vorn::CTreeEntry& e, int fd) override {
    if (!s_.recursive || Hidden(e.m_pszName)) return false;
    const Vorn::stringEx path = Path(e);
    struct stat here;
    if (fd < 0) {
      errors_.push_back({path, strerror(EACCES)});
      return false;
    }
    // its files are reached again through its path: one the system refuses
    // to look up lists nothing
    const Vorn::stringEx reach = way_[e.m_nDepth].reach + e.m_pszName + "/";
    if (reach.size() >= PATH_MAX) {
      errors_.push_back({path, strerror(ENAMETOOLONG)});
      return false;
    }
    if (StatusAt(fd, ".", here, 0) != 0) {
      FolderFailed("Gatherer::OnEnter", "failed read the status of the folder", path, errno,
                   errors_);
      return false;
    }
    way_.resize(e.m_nDepth + 1);
    way_.push_back(Level{path + "/", reach, here.st_dev, here.st_ino, kNone});
    return true;
  }

 private:
  // A folder on the way down: its path, how it is reached, its identity,
  // and its index in the list.
  struct Level {
    Vorn::stringEx path, reach;
    dev_t dev;
    ino_t ino;
    size_t index;
  };
  static const size_t kNone = ~size_t(0);

  bool Hidden(const char* name) const { return name[0] == '.' && s_.errStop; }
  Vorn::stringEx Path(const Vorn::CTreeEntry& e) const {
    return way_[e.m_nDepth].path + e.m_pszName;
  }

  const Settings& s_;
  const Vorn::stringEx& pattern_;
  FileList& list_;
  std::vector<DirError>& errors_;
  std::vector<Level> way_;   // per depth: the folder whose entries come
  std::set<Id> seen_;
  bool found_ = false;
};

// A pattern whose name part holds no wildcard names one entry of one folder:
// a status query of that name in the folder finds what listing the whole
// folder would. False when the pattern needs the listing; else found tells
// whether the name is a file's.
bool NamedFile(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
               FileList& list, std::vector<DirError>& errors, bool& found) {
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

  Vorn::stringEx dir, unused, reach;
  SplitPattern(cwd, pattern, dir, unused, reach);
  found = false;
  // its folder opened as a pattern's is: one that cannot be read is named
  // and lists nothing, any other failure ends the run
  struct stat here, st;
  const Held held{OpenPatternFolder(dir, reach, errors, here)};
  if (held.fd < 0) return true;
  if (name[0] == '.' && s.errStop) return true;   // hidden names are not listed then
  // as listed: a link leads to what it names (whose it is, the open judges)
  if (StatusAt(held.fd, name.c_str(), st, 0) != 0) {
    const int err = errno;
    if (NoFileThere(err)) return true;
    ListingFailed("NamedFile", "failed read the status of the file", "file path", dir + name, err);
  }
  found = !S_ISDIR(st.st_mode);
  if (!found) return true;
  list.files.push_back({list.folders.size(), name, dir + name});
  list.folders.push_back({dir, reach, here.st_dev, here.st_ino});
  return true;
}

void GatherPattern(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
                   FileList& list, std::vector<DirError>& errors, bool& found) {
  found = false;
  if (NamedFile(s, cwd, pattern, list, errors, found)) return;
  Vorn::stringEx dir, name, reach;
  SplitPattern(cwd, pattern, dir, name, reach);
  struct stat st;
  const Held held{OpenPatternFolder(dir, reach, errors, st)};
  if (held.fd < 0) return;
  Gatherer g(s, name, list, errors);
  g.Start(dir, reach, st);
  Vorn::CTreeWalkOptions o;
  o.m_links = Vorn::TreeLinks::kTrusted;
  Vorn::CTreeWalk::WalkAt(held.fd, Named(dir), g, o);
  found = g.Found();
}

// A pattern without wildcards names one file: finding none is an error.
bool IsWildcardPattern(const Vorn::stringEx& pattern) {
  return pattern.find_first_of("*?") != Vorn::stringEx::npos;
}

}  // namespace

int StatusOf(int fd, struct stat& st) {
  return Vorn::RetryInterrupted([&] { return ::fstat(fd, &st); });
}

int StatusAt(int dir, const char* name, struct stat& st, int flags) {
  return Vorn::RetryInterrupted([&] { return ::fstatat(dir, name, &st, flags); });
}

Vorn::stringEx NotFollowedReason(uid_t owner) {
  Vorn::stringEx r("a symbolic link of ");
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(owner, &pw, buf, sizeof buf, &found) == 0 && found) {
    r.append(found->pw_name);
    r.append(" (uid ");
  } else {
    r.append("uid ");
  }
  r.AppendInt(static_cast<int64_t>(owner), 10);
  if (found) r.append(")");
  // the walk follows the caller's links and root's: one of those it did
  // not follow leads on through another user's link or up out of her folder
  if (owner != ::geteuid() && owner != 0)
    r.append(", neither yours nor root's: not followed");
  else
    r.append(", which leads on through a link of another user's, up out of a folder of "
             "another user's, or round in a loop: not followed");
  return r;
}

bool FilesOfPattern(const Settings& s, const Vorn::CDir& cwd, const Vorn::stringEx& pattern,
                    FileList& list) {
  std::vector<DirError> errors;
  bool found = false;
  GatherPattern(s, cwd, pattern, list, errors, found);
  return found;
}

bool BuildFileList(const Settings& s, FileList& list, int& exitCode) {
  exitCode = -1;
  Vorn::CDir dir;
  dir.Open(".", false, false);
  std::vector<Vorn::stringEx> missing;
  std::vector<DirError> dirErrors;
  for (const auto& p : s.patterns) {
    bool found = false;
    GatherPattern(s, dir, p, list, dirErrors, found);
    if (!found && !IsWildcardPattern(p)) missing.push_back(p);
  }
  std::set<Vorn::stringEx> reported;   // patterns share folders
  for (const auto& e : dirErrors) {
    if (!reported.insert(e.path).second) continue;
    ReportError("[ERROR] can't read the folder: ", e.path, e.reason);
    if (s.errStop) {
      ReportUntouched(true);
      return false;
    }
  }
  if (list.files.empty()) {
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
