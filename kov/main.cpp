// kov entry point: process set-up, switches and run settings.
//
// The counting initialisers come first so that this unit, which starts last,
// finds the library's start-up state built; the standard streams follow.
#include "log/log.h"
#include "strings/strings.h"
#include "time/time.h"

#include <malloc.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "cmdline/cmdline.h"
#include "kov/kov.h"

namespace Kov {

namespace {

// Character aliases of regular-expression texts, replaced in this order.
void ExpandCharAliases(Vorn::wstringEx& text) {
  static const struct {
    const wchar_t* alias;
    wchar_t ch;
  } kAliases[] = {{L"[:dq:]", L'"'},  {L"[:sq:]", L'\''}, {L"[:nl:]", L'\n'},
                  {L"[:rt:]", L'\r'}, {L"[:tb:]", L'\t'}, {L"[:bs:]", L'\b'}};
  for (const auto& a : kAliases)
    text.FindReplace(Vorn::wstringEx(a.alias), Vorn::wstringEx(1, a.ch), 0, true);
}

Vorn::stringEx Trimmed(Vorn::stringEx s) {
  s.TrimRight();
  s.TrimLeft();
  return s;
}

// A converter for a user-given name; refuses names nothing real serves
// (the last-resort converter would rewrite files with mangled bytes).
bool MakeConverter(const Vorn::stringEx& name, Vorn::CRefPtr<Vorn::TTextConv>& conv) {
  bool lastResort = false;
  conv = Vorn::TTextConv::Create(0, name, &lastResort);
  if (conv && !lastResort) return true;
  ReportError("[FATAL ERROR] unsupported text encoding: ", "\"" + name + "\"");
  return false;
}

// "CP" + number names the table's encoding of that code page.
Vorn::stringEx CanonicalEncName(const Vorn::stringEx& name) {
  if (name.size() > 2 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p')) {
    uint64_t cp = 0;
    size_t i = 2;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && cp < 0xFFFFFFFFu; ++i)
      cp = cp * 10 + static_cast<unsigned>(name[i] - '0');
    if (i == name.size() && cp <= 0xFFFFFFFFu)
      return Vorn::TTextConv::CPToEnc(static_cast<uint32_t>(cp));
  }
  return name;
}

// A switch value must be text of the argument encoding: the converter would
// drop or replace the rest, and a different text would be found or written.
bool SwitchText(Vorn::TTextConv& conv, const Vorn::stringEx& encoding, const char* name,
                const Vorn::stringEx& value, Vorn::wstringEx& text) {
  if (conv.MBtoWCExact(text, value)) return true;
  Vorn::stringEx line("the value of switch -");
  line.append(name);
  line.append(" is not valid \"");
  line.append(encoding);
  line.append("\" text (name its encoding with -encarg)");
  ReportError("[FATAL ERROR] ", line);
  return false;
}

bool SameEncoding(const Vorn::stringEx& a, const Vorn::stringEx& b) {
  return Vorn::IMPL::CompareEncName(CanonicalEncName(a), CanonicalEncName(b)) == 0;
}

// Sets one side's encoding from a switch value; false when refused.
bool SetEncoding(const Vorn::stringEx& value, Encoding& enc) {
  enc.name = Trimmed(value);
  if (IsUtf16Family(enc.name, &enc.bigEndian, &enc.pairs)) {
    enc.wide = true;
    return true;
  }
  enc.wide = enc.bigEndian = enc.pairs = false;
  return MakeConverter(enc.name, enc.conv);
}

int Main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  // Each regular-expression match allocates and frees the engine's state
  // caches (tens of KiB). At the top of the heap glibc would give them back
  // on every free and fault them in again on the next match; a pad keeps
  // them. The tool's own choice: the library leaves the heap's tuning alone.
  mallopt(M_TOP_PAD, 1 << 20);

  Vorn::CCmdLineParser cmd("-", ":=", 1);
  cmd.Parse(argc, argv);
  auto has = [&cmd](const char* name) { return cmd.FindSwitch(name, 0) >= 0; };
  auto value = [&cmd](const char* name) { return cmd.GetSwitchValue(name, 0); };

  if (has("listenc")) {
    PrintEncodings();
    return 0;
  }
  if (has("listcmp")) {
    PrintCompatibleConversions();
    return 0;
  }

  Settings s;
  Vorn::CRefPtr<Vorn::TTextConv> argConv = Vorn::TTextConv::GetSysDefConv();
  Vorn::stringEx argEnc = Vorn::TTextConv::GetSysDefEnc();
  if (has("encarg")) {
    Vorn::stringEx name = Trimmed(value("encarg"));
    argEnc = name;
    if (IsUtf16Family(name, nullptr, nullptr)) {
      std::cout << "[FATAL ERROR] due to system's limite, wide char is not "
                   "support for the argument.\n";
      std::cout.flush();
      CheckStdout();
      return -1;
    }
    if (!MakeConverter(name, argConv)) return -1;
  }

  static const struct {
    const char* name;
    FindMode mode;
    bool noCase, wholeText;
  } kFind[] = {{"f", kFindPlain, false, false},     {"fic", kFindPlainNoCase, false, false},
               {"r", kFindRegEx, false, false},     {"ric", kFindRegEx, true, false},
               {"rnnl", kFindRegEx, false, true},   {"rnnlic", kFindRegEx, true, true},
               {"any", kFindAny, false, false}};
  for (const auto& f : kFind) {
    if (!has(f.name)) continue;
    s.mode = f.mode;
    s.regexNoCase = f.noCase;
    s.regexWholeText = f.wholeText;
    if (f.mode != kFindAny) {
      if (!SwitchText(*argConv, argEnc, f.name, value(f.name), s.find)) return -1;
      if (f.mode == kFindRegEx) ExpandCharAliases(s.find);
    }
    break;
  }
  s.inPlace = has("noexp");

  static const char* const kRepl[] = {"t", "tu", "tl"};
  for (int i = 0; i < 3; ++i) {
    if (!has(kRepl[i])) continue;
    s.hasReplacement = true;
    if (!SwitchText(*argConv, argEnc, kRepl[i], value(kRepl[i]), s.replacement)) return -1;
    if (s.mode == kFindRegEx) ExpandCharAliases(s.replacement);
    if (i == 1) s.replacement.MakeUpper(0, Vorn::wstringEx::npos);
    if (i == 2) s.replacement.MakeLower(0, Vorn::wstringEx::npos);
    break;
  }

  if (has("h") || cmd.FindSwitchExact("?", 0) >= 0 || s.mode == kFindNone ||
      (!s.hasReplacement && s.mode != kFindAny) || (s.find.empty() && s.mode != kFindAny)) {
    PrintUsage();
    return 1;
  }

  s.recursive = has("s");
  const uint32_t nArgs = cmd.GetArgumentCount();
  for (uint32_t i = 0; i < nArgs; ++i) s.patterns.push_back(cmd.GetArgument(i));
  s.stdio = has("stdio") || s.patterns.empty();
  s.toStdout = has("stdout");
  s.reportFile = has("frc");
  s.reportTotal = has("trc");

  s.in.conv = Vorn::TTextConv::GetSysDefConv();
  s.in.name = Vorn::TTextConv::GetSysDefEnc();
  if (has("encin") && !SetEncoding(value("encin"), s.in)) return -1;
  s.out = s.in;
  if (has("encout") && !SetEncoding(value("encout"), s.out)) return -1;

  // Equal names are always compatible, whatever the groups say.
  if (!has("force") && !SameEncoding(s.in.name, s.out.name) &&
      !Vorn::TTextConv::IsCompatibleEnc(s.in.name, s.out.name, nullptr)) {
    std::cout << "\n## Incompatible text encoding convertion detected:"
              << " encoding from \"";
    std::cout.write(s.in.name.c_str(), s.in.name.size());
    std::cout << "\" to \"";
    std::cout.write(s.out.name.c_str(), s.out.name.size());
    std::cout << "\" will lost infomation and should not be used."
              << " use: \"kov -listcmp\" for a list of the compatible convertion"
              << " combinations. or use \"-force\" to enforce the convertion.\n";
    std::cout.flush();
    CheckStdout();
    return -1;
  }

  s.force = has("force");
  s.bom = has("unisign");
  s.errStop = has("errstop");
  return Run(s);
}

}  // namespace

}  // namespace Kov

namespace {

// The fatal text of an exception, as the outer handler writes it.
void ReportFatal() {
  try {
    throw;
  } catch (const Kov::OutputFailed& e) {
    Kov::ReportError("[FATAL ERROR] failed writing to standard output: ", strerror(e.err));
  } catch (const Vorn::vnExp& e) {
    std::cerr << "[FATAL ERROR] Vorn runtime lib error: ";
    std::cerr.write(e.m_strMsg.c_str(), e.m_strMsg.size());
    std::cerr << "\n";
    std::cerr.flush();
  } catch (const std::exception& e) {
    std::cerr << "[FATAL ERROR] vc runtime lib error: " << e.what() << "\n";
    std::cerr.flush();
  } catch (...) {
    std::cerr << "[FATAL ERROR] unknown system error\n";
    std::cerr.flush();
  }
}

// An exception that leaves a library function outside its exception list
// (memory running out inside a conversion) ends the process there; the
// library's handler would end it without a word, since the tool keeps no log.
void OnUnexpected() {
  ReportFatal();
  _exit(-1);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory running out throws std::bad_alloc, as in the string classes, and
  // reaches one of the handlers below instead of the library's silent end.
  std::set_new_handler(nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::set_unexpected(&OnUnexpected);
#pragma GCC diagnostic pop
  try {
    const int rc = Kov::Main(argc, argv);
    // The usage text and the listings return here; a failure to write them
    // is the run's failure. A run that failed has said so already.
    if (rc != -1) {
      std::cout.flush();
      Kov::CheckStdout();
    }
    return rc;
  } catch (...) {
    ReportFatal();
  }
  return -1;
}
