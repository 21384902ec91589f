// The registry's statics, built in this order; the root key's exit-time
// release is registered last, so it runs first at exit.
#include "registry/registry_impl.h"

namespace Vorn {

uint32_t* GetGlobalRegistryInitCounter() VN_NOTHROW {
  static uint32_t s_n = 0;
  return &s_n;
}

// Runs in static initialisers only, on the one starting thread.
void InitGlobalRegistry() {
  uint32_t* c = GetGlobalRegistryInitCounter();
  if ((*c)++ == 0) g_globalRegistry.Reset();
}

const stringEx g_strRegPathSep("\\");
const byteEx g_emptyStringSet(size_t(4), static_cast<unsigned char>(0));

const ESC_ENTRY<stringEx> g_csvEscTable[] = {
    {"\"", "`"}, {"\r", "r"}, {"\n", "n"}, {stringEx(), stringEx()}};
const ESC_ENTRY<stringEx> g_iniNameEscTable[] = {
    {"=", "+"}, {"[", "{"}, {"]", "}"}, {":", ">"}, {";", "<"},
    {"#", "!"}, {"\r", "r"}, {"\n", "n"}, {stringEx(), stringEx()}};
const ESC_ENTRY<stringEx> g_iniValueEscTable[] = {
    {"\r", "r"}, {"\n", "n"}, {stringEx(), stringEx()}};

uint32_t g_nRegExpandMode = 0;

// Constant-initialised empty: the first InitGlobalRegistry of any unit may
// bind it before this unit's initialiser runs.
CFakeRegistry g_globalRegistry{CFakeRegistry::EmptyTag{}};

}  // namespace Vorn
