// Shared helpers of the registry tests.
#ifndef VORN_TESTS_REGISTRY_HELPERS_H
#define VORN_TESTS_REGISTRY_HELPERS_H

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "csv/csv.h"
#include "registry/registry.h"
#include "serial/serial.h"
#include "test_support.h"

namespace {

using vntest::Bytes;

inline std::string Msg(const Vorn::regExp& e) { return e.m_strMsg.c_str(); }

// Runs f and returns the regExp it threw; a failure if none.
template <class F>
Vorn::regExp Catch(F f) {
  return vntest::Thrown<Vorn::regExp>(f);
}

// Imports CSV text into k through a parser that owns its bytes.
inline void ImportCsvText(Vorn::CFakeRegistry& k, const std::string& text, bool subkeys = true,
                          bool overwrite = true) {
  using namespace Vorn;
  byteEx* buf = new byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  struct Owned : CGenericSeekableSource<CByteIO> {
    Owned(byteEx* b) : CGenericSeekableSource<CByteIO>(CByteIO(b, 0)), m_b(b) {}
    ~Owned() VN_DTOR_THROWS override { delete m_b; }
    byteEx* m_b;
  };
  CCsvParser p;
  p.Attach(CRefPtr<TDataSource>(new Owned(buf)), ',', '"', "\n");
  k.ImportCsv(p, subkeys, overwrite);
}

// A fresh folder per test, removed afterwards.
class RegistryTmpDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vnregXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    m_dir = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf " + m_dir).c_str()); }
  Vorn::stringEx P(const char* name) const { return Vorn::stringEx((m_dir + "/" + name).c_str()); }
  static std::string Read(const Vorn::stringEx& p) {
    std::ifstream f(p.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string m_dir;
};

}  // namespace

#endif
