#ifndef VORN_TEXT_TEXT_FIELDS_H
#define VORN_TEXT_TEXT_FIELDS_H

namespace Vorn {

// S is the string class (stringEx, wstringEx or byteEx), U its unit.
template <class S, class U>
class text_fields_ops {
 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace Vorn

#endif
