// The command line, read once into the run settings.
#include <iostream>

#include "cmdline/cmdline.h"
#include "kov/kov.h"

namespace Kov {

namespace {

// Character aliases of regular-expression texts, replaced in this order.
void ExpandCharAliases(Vorn::wstringEx& text) {
  // Each entry pairs a bracketed alias with the one character that replaces it. The loop below
  // runs one FindReplace per entry in table order, so "a[:tb:]b" becomes "a", a tab, then "b".
  static const struct {
    const wchar_t* alias;
    wchar_t ch;
  } kAliases[] = {{L"[:dq:]", L'"'},  {L"[:sq:]", L'\''}, {L"[:nl:]", L'\n'},
                  {L"[:rt:]", L'\r'}, {L"[:tb:]", L'\t'}, {L"[:bs:]", L'\b'}};
  for (const auto& a : kAliases)
    text.FindReplace(Vorn::wstringEx(a.alias), Vorn::wstringEx(1, a.ch), 0, true);
}

// The string is taken by value, so the caller's copy keeps its spaces and only the returned copy
// is trimmed at both ends.
Vorn::stringEx Trimmed(Vorn::stringEx s) {
  s.TrimRight();
  s.TrimLeft();
  return s;
}

// A switch value must be text of the argument encoding: the converter would
// drop or replace the rest, and a different text would be found or written.
bool SwitchText(Vorn::TTextConv& conv, const Vorn::stringEx& encoding, const char* name,
                const Vorn::stringEx& value, Vorn::wstringEx& text) {
  // When MBtoWCExact succeeds, text holds the decoded value. Otherwise the fatal message names the
  // switch and the argument encoding, for example: the value of switch -f is not valid "utf-8"
  // text. Returning false makes ParseSettings stop with exit code -1.
  if (conv.MBtoWCExact(text, value)) return true;
  Vorn::stringEx line("the value of switch -");
  line.append(name);
  line.append(" is not valid \"");
  line.append(encoding);
  line.append("\" text (name its encoding with -encarg)");
  ReportError("[FATAL ERROR] ", line);
  return false;
}

// Names the input and output encodings that are not a compatible pair, then points to -listcmp and
// -force. Each name is written by pointer and size, so the whole name is printed.
void WriteIncompatible(const Settings& s) {
  std::cout << "\n## Incompatible text encoding convertion detected:"
            << " encoding from \"";
  std::cout.write(s.in.Name().c_str(), s.in.Name().size());
  std::cout << "\" to \"";
  std::cout.write(s.out.Name().c_str(), s.out.Name().size());
  std::cout << "\" will lost infomation and should not be used."
            << " use: \"kov -listcmp\" for a list of the compatible convertion"
            << " combinations. or use \"-force\" to enforce the convertion.\n";
  // The flush comes before CheckStdout so that buffered text has already been written when the
  // stream state is checked.
  std::cout.flush();
  CheckStdout();
}

}  // namespace

// Returns true only when a run should follow, and then exitCode is 0. A false return leaves
// exitCode at 0 after a listing, 1 after the usage text, or -1 after any error, as the assignments
// below set it.
bool ParseSettings(int argc, char** argv, Settings& s, int& exitCode) {
  Vorn::CCmdLineParser cmd("-", ":=", 1);
  cmd.Parse(argc, argv);
  // A switch counts as present when FindSwitch returns an index of 0 or more. value reads that
  // switch's text.
  auto has = [&cmd](const char* name) { return cmd.FindSwitch(name, 0) >= 0; };
  auto value = [&cmd](const char* name) { return cmd.GetSwitchValue(name, 0); };

  exitCode = 0;
  // The listings are checked before any other switch, so "-listenc" ends the run even when find or
  // replace switches are also given.
  if (has("listenc")) {
    PrintEncodings();
    return false;
  }
  if (has("listcmp")) {
    PrintCompatibleConversions();
    return false;
  }

  // From here an early false return reports an error. Only the usage branch overrides this value,
  // with 1.
  exitCode = -1;
  Vorn::CRefPtr<Vorn::TTextConv> argConv = Vorn::TTextConv::GetSysDefConv();
  Vorn::stringEx argEnc = Vorn::TTextConv::GetSysDefEnc();
  if (has("encarg")) {
    argEnc = Trimmed(value("encarg"));
    // argv arrives as char strings, so a UTF-16 argument encoding is refused before a converter is
    // built.
    if (Encoding::IsUtf16Name(argEnc)) {
      std::cout << "[FATAL ERROR] due to system's limite, wide char is not "
                   "support for the argument.\n";
      std::cout.flush();
      CheckStdout();
      return false;
    }
    argConv = Encoding::Converter(argEnc);
    // A null converter means the name is unsupported.
    if (!argConv) {
      ReportError("[FATAL ERROR] unsupported text encoding: ", "\"" + argEnc + "\"");
      return false;
    }
  }

  // The first switch in table order wins. With "-r:x -f:y", for example, the loop stops at "f" and
  // "r" is ignored. noCase and wholeText are set only for the four regex switches, while "fic"
  // carries its case rule in its own mode.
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
    // -any takes no value, so s.find is left untouched.
    if (f.mode != kFindAny) {
      if (!SwitchText(*argConv, argEnc, f.name, value(f.name), s.find)) return false;
      // Aliases are expanded only for regex modes, so "-f:[:dq:]" searches for those six
      // characters literally.
      if (f.mode == kFindRegEx) ExpandCharAliases(s.find);
    }
    break;
  }
  s.noExpand = has("noexp");

  // Of t, tu and tl only the first present one is used. The alias expansion tests s.mode, so the
  // find loop must run first. The case change comes after the expansion because MakeUpper would
  // turn "[:nl:]" into "[:NL:]", which no longer matches its alias.
  static const char* const kRepl[] = {"t", "tu", "tl"};
  for (int i = 0; i < 3; ++i) {
    if (!has(kRepl[i])) continue;
    s.hasReplacement = true;
    if (!SwitchText(*argConv, argEnc, kRepl[i], value(kRepl[i]), s.replacement)) return false;
    if (s.mode == kFindRegEx) ExpandCharAliases(s.replacement);
    if (i == 1) s.replacement.MakeUpper(0, Vorn::wstringEx::npos);
    if (i == 2) s.replacement.MakeLower(0, Vorn::wstringEx::npos);
    break;
  }

  // Usage is printed for -h or -?, when no find switch is given, when a find mode other than -any
  // has no replacement switch, or when its find text is empty. An empty -t value still counts as a
  // replacement, and -any alone is accepted.
  if (has("h") || cmd.FindSwitchExact("?", 0) >= 0 || s.mode == kFindNone ||
      (!s.hasReplacement && s.mode != kFindAny) || (s.find.empty() && s.mode != kFindAny)) {
    PrintUsage();
    exitCode = 1;
    return false;
  }

  s.recursive = has("s");
  // Positional arguments are file patterns. When none are given, s.stdio turns on below.
  const uint32_t nArgs = cmd.GetArgumentCount();
  for (uint32_t i = 0; i < nArgs; ++i) s.patterns.push_back(cmd.GetArgument(i));
  s.stdio = has("stdio") || s.patterns.empty();
  s.toStdout = has("stdout");
  s.reportFile = has("frc");
  s.reportTotal = has("trc");

  // SetName returning false ends the run with -1. s.out is copied only after -encin has been
  // applied, so the output encoding defaults to the input one.
  s.in = Encoding::SystemDefault();
  if (has("encin") && !s.in.SetName(Trimmed(value("encin")))) return false;
  s.out = s.in;
  if (has("encout") && !s.out.SetName(Trimmed(value("encout")))) return false;

  // Without -force, differing encodings must appear as a compatible pair, or the run stops after
  // the notice.
  s.force = has("force");
  // Equal names are always compatible, whatever the groups say.
  if (!s.force && !s.in.SameAs(s.out) &&
      !Vorn::TTextConv::IsCompatibleEnc(s.in.Name(), s.out.Name(), nullptr)) {
    WriteIncompatible(s);
    return false;
  }

  s.bom = has("unisign");
  s.errStop = has("errstop");
  exitCode = 0;
  return true;
}

}  // namespace Kov
