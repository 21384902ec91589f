// Copying a file's extended attributes, its access ACL among them, to a
// new file that takes its place.
#ifndef VORN_FILES_FILE_ATTRS_IMPL_H
#define VORN_FILES_FILE_ATTRS_IMPL_H

namespace Vorn {
namespace IMPL {

// Gives to every extended attribute from has, with its value, and takes
// from it those from lacks (such as an ACL inherited from its folder);
// false with errno set when one cannot be read, set or removed. A file
// system that takes none counts as a copy when from has none. With only,
// the attribute of that name alone is copied or taken.
bool CopyExtendedAttributes(int from, int to, const char* only = nullptr);

// The name of a file's access ACL among its extended attributes.
extern const char kAccessAclAttr[];

}  // namespace IMPL
}  // namespace Vorn

#endif
