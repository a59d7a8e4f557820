/*
 * Parses the global options, picks a message catalog, and dispatches the first remaining word to
 * its handler in kCommands, with an Invocation built for that call. Help and version are handled
 * here when no command matches; an unknown word or a bad global option prints usage. The notice
 * sink is set only while the handler runs.
 */
#include "cli/main.hpp"

#include <sys/resource.h>

#include <string_view>

#include "base/notice.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/shared.hpp"
#include "i18n/detect.hpp"

namespace zarn::cli {
namespace {

struct Command {
  std::string_view word;
  Handler handler;
  bool needsRoot;
};

// Only logs has needsRoot false, so it gets no data root.
constexpr Command kCommands[] = {
    {"init", cmdInit, true},       {"run", cmdRun, true},
    {"status", cmdStatus, true},   {"list", cmdList, true},
    {"logs", cmdLogs, false},      {"wallet", cmdWallet, true},
    {"pay", cmdPay, true},         {"serve-paywall", cmdServePaywall, true},
    {"erc8004", cmdERC8004, true}, {"upgrade-now", cmdUpgrade, true},
};

void PrintHelp(std::ostream& out, const i18n::Catalog& cat) {
  out << i18n::catalogText(cat, "help");  // ends with its own line feed
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string lang;
  std::string dataDirOption;
  FlagSet globals;
  globals.String("lang", &lang);
  globals.String("data-dir", &dataDirOption);
  // -v and --version stop the global parsing, so they arrive as the command word and are handled
  // below.
  globals.StopAt("-v");
  globals.StopAt("--version");
  const FlagSet::Parsed parsed = globals.Parse(args);

  // Help requested among the global options ignores --lang, because the language comes only from
  // the environment here.
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    const std::string code = i18n::Detect("", Getenv("LC_ALL"), Getenv("LANG"));
    PrintHelp(out, i18n::ForLanguage(code));
    return kExitOK;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    // After a parse error --lang cannot be relied on, so usage is printed in English.
    err << i18n::catalogText(i18n::English(), "usage") << '\n';
    return kExitUsage;
  }

  const std::string code = i18n::Detect(lang, Getenv("LC_ALL"), Getenv("LANG"));
  const i18n::Catalog& cat = i18n::ForLanguage(code);
  // With no command word, help is printed and the exit is successful.
  if (parsed.rest.empty()) {
    PrintHelp(out, cat);
    return kExitOK;
  }

  const std::string& word = parsed.rest.front();
  // The first entry whose word matches exactly is run.
  for (const Command& c : kCommands) {
    if (c.word != word) continue;
    Invocation inv;
    inv.lang = code;
    inv.catalog = &cat;
    // The data root is resolved only for commands that need one.
    if (c.needsRoot) inv.dataRoot = dataDir(dataDirOption);
    inv.args.assign(parsed.rest.begin() + 1, parsed.rest.end());
    inv.out = &out;
    inv.err = &err;
    inv.door = ThroughSudo();
    if (inv.door) {
      // The caller's limits came through sudo with it: none of them may cut a write of root's
      // short (a spend log whose journal cannot be written refuses every payment).
      const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
      (void)::setrlimit(RLIMIT_FSIZE, &unlimited);
    }
    // The data directory counts as chosen when either the option or ZARN_AGENT_DATA is non-blank.
    inv.dataDirChosen = !base::IsBlank(dataDirOption) || !base::IsBlank(Getenv("ZARN_AGENT_DATA"));
    // Wallets moved into root's custody, keys found exposed: one line each for the operator.
    base::SetNoticeSink(
        [&err](std::string_view line) { err << base::EscapeControl(line) << std::endl; });
    const int exitCode = c.handler(inv);
    // The sink is cleared once the handler returns, so notices do not outlive the invocation.
    base::SetNoticeSink({});
    return exitCode;
  }
  // These words are checked only after no command has matched.
  if (word == "help" || word == "-h" || word == "--help") {
    PrintHelp(out, cat);
    return kExitOK;
  }
  if (word == "version" || word == "-v" || word == "--version") {
    // The version number fills the "version" template, followed by the "about" text.
    out << base::Substitute(i18n::catalogText(cat, "version"), {std::string(settings::kVersion)})
        << '\n'
        << i18n::catalogText(cat, "about") << '\n';
    return kExitOK;
  }
  err << i18n::catalogText(cat, "usage") << '\n';
  return kExitUsage;
}

}  // namespace zarn::cli
