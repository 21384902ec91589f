// Path parts (file name, extension, base name, directory part) and the
// search of a program file on PATH.
#include "files/files.h"
#include "env/env.h"

#include <vector>

namespace Vorn {

namespace {

// Only "/" counts as a separator here; a backslash is turned into "/" by NormalizePath before any
// caller below tests for it.
bool EndsWithSep(const stringEx& s) { return !s.empty() && s[s.size() - 1] == '/'; }

// Parts of text between separators; empty parts kept.
void SplitAt(const stringEx& text, char sep, std::vector<stringEx>& parts) {
  // Every separator ends a part, so "a::b" gives "a", "", "b", a final ":" adds an empty last
  // part, and empty text gives one empty part.
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == npos) {
      parts.push_back(text.substr(start));
      return;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// The result replaces path in place. It is empty when the normalized path ends with "/" or IsDir
// reports a directory, else the text after the last "/" ("a/b.txt" gives "b.txt").
void CDir::GetPathFilename(stringEx& path) VN_THROWS(dirExp) {
  if (path.empty())
    throw dirExp(CExpMsg("CDir::GetPathFilename", "nothing to match").Str(), kDirErrEmpty);
  stringEx norm = NormalizePath(path);
  if (EndsWithSep(norm) || IsDir(norm)) {
    path = stringEx();
    return;
  }
  size_t slash = norm.rfind('/');
  path = slash == npos ? norm : norm.substr(slash + 1);
}

// The extension is taken from the file name only, after its last dot: "x.tar.gz" gives "gz",
// ".bashrc" gives "bashrc", and "name." or a name without a dot gives an empty string.
void CDir::GetFileExt(stringEx& path) VN_THROWS(dirExp) {
  GetPathFilename(path);
  size_t dot = path.rfind('.');
  if (dot == npos)
    path = stringEx();
  else
    path.erase(0, dot + 1);
}

// Cuts at the last dot of the file name: "x.tar.gz" gives "x.tar", and ".bashrc" gives an empty
// string.
void CDir::GetFileBaseName(stringEx& path) VN_THROWS(dirExp) {
  GetPathFilename(path);
  size_t dot = path.rfind('.');
  if (dot != npos) path.erase(dot);
}

// A bare name has no directory part, so "." is used and NormalizeDirPath makes it "./"; "a/b.txt"
// gives "a/".
void CDir::GetPathDir(stringEx& path) VN_THROWS(dirExp) {
  if (path.empty())
    throw dirExp(CExpMsg("CDir::GetPathDir", "nothing to match").Str(), kDirErrEmpty);
  stringEx norm = NormalizePath(path);
  stringEx dir;
  if (EndsWithSep(norm) || IsDir(norm)) {
    dir = norm;
  } else {
    size_t slash = norm.rfind('/');
    dir = slash == npos ? stringEx(".") : norm.substr(0, slash + 1);
  }
  path = NormalizeDirPath(dir);
}

// Any directory part of fileName is dropped, and "./name" in the working directory is tried before
// the PATH entries.
stringEx CDir::FindInPath(const stringEx& fileName) VN_THROWS(dirExp) {
  stringEx name(fileName);
  GetPathFilename(name);
  if (name.empty())
    throw dirExp(CExpMsg("CDir::FindInPath", "nothing to search").Str(), kDirErrEmpty);

  stringEx candidate("./");
  candidate += name;
  if (IsFile(candidate)) return candidate;

  stringEx value = GetEnvVar(stringEx::attach("PATH"));
  std::vector<stringEx> parts;
  SplitAt(value, ':', parts);
  // "(dir dir ...)": blank-separated instead.
  if (!parts.empty() && value.size() >= 2 && value[0] == '(' && value[value.size() - 1] == ')') {
    value = value.substr(1, value.size() - 2);
    parts.clear();
    SplitAt(value, ' ', parts);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const stringEx& part = parts[i];
    // Empty and "." entries are skipped because the working directory was already tried above.
    if (part.empty() || (part.size() == 1 && part[0] == '.')) continue;
    candidate = part;
    if (!EndsWithSep(candidate)) candidate += '/';
    candidate += name;
    if (IsFile(candidate)) return candidate;
  }

  // The message shows the argument and the name searched, as "bin/tool (tool)".
  stringEx shown(fileName);
  shown.append(" (").append(name).append(")");
  // the labels line up one blank past the longest one
  throw dirExp(CExpMsg("CDir::FindInPath", "can't find file in path")
                   .Add("file name", shown)
                   .Add("environment path ", value)
                   .Str(),
               kDirErrFindInPath);
}

}  // namespace Vorn
