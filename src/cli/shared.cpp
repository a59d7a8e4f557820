/*
 * Helpers shared by the commands: Invocation's text output, environment and sudo checks,
 * passphrase files, the data root, argument order for FlagSet and the terminal test. say and fail
 * pass what they print through base::EscapeControl. Two passphrase readers take the path from an
 * option or from ZARN_AGENT_PASSPHRASE_FILE. doorPassphrase, used through sudo, also demands a
 * root-owned file directly in the default config directory, while passphrase reads any path.
 * openLedgerKey uses passphrase and wipes it once the key is opened.
 */
#include "cli/shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/dir.hpp"
#include "base/files.hpp"
#include "base/redact.hpp"
#include "base/strings.hpp"
#include "keys/passphrase.hpp"

namespace zarn::cli {

// With no values the text is printed as it is, without base::Substitute.
void Invocation::say(std::ostream& to, std::string_view key,
                     std::vector<std::string> values) const {
  const std::string_view t = text(key);
  if (values.empty()) {
    to << t << '\n';
    return;
  }
  // Values may come from outside (a ledger's answer, a file the service account writes): one
  // printed line each, never a terminal sequence.
  for (std::string& v : values) v = base::EscapeControl(v);
  to << base::Substitute(t, values) << '\n';
}

void Invocation::fail(const Error& e) const { *err << base::EscapeControl(e.text) << '\n'; }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads start
  return v ? std::string(v) : std::string();
}

bool ThroughSudo() {
  // True only when the real or effective uid is root and SUDO_UID names a user other than root; a
  // blank SUDO_UID counts as not through sudo.
  if (::getuid() != 0 && ::geteuid() != 0) return false;
  const std::string uid = base::Trim(Getenv("SUDO_UID"));
  return !uid.empty() && uid != "0";
}

Result<std::optional<SecureBytes>> doorPassphrase(std::string_view option) {
  std::string path = base::Trim(option);
  if (path.empty()) path = base::Trim(Getenv("ZARN_AGENT_PASSPHRASE_FILE"));
  // No path from either source means no passphrase, which is not an error.
  if (path.empty()) return std::optional<SecureBytes>();
  const std::string dir(base::kDefaultConfigDir);
  const std::string name = base::BaseName(path);
  const auto refused = [&] {
    return Fail("through sudo, a passphrase file must be a file of root's directly in " + dir);
  };
  // base::DirName must equal the config directory exactly, so a file in a subdirectory of it is
  // refused, as are the names . and ..
  if (base::DirName(path) != dir || name.empty() || name == "." || name == "..") return refused();
  auto conf = base::Dir::Open(dir);
  if (!conf) return Fail(conf.error());
  auto cst = conf->stat();
  // The directory must be root's and writable by neither group nor others. The file is then opened
  // through this same directory handle, so it is looked up in the directory just checked.
  if (!cst || cst->st_uid != 0 || (cst->st_mode & 022) != 0) return refused();
  auto file = conf->openFile(name, O_RDONLY);
  if (!file) return Fail(file.error());
  auto fst = file->stat();
  // The file must also be root's and not group- or other-writable, and st_nlink 1 means it has no
  // other name than this one.
  if (!fst || fst->st_uid != 0 || (fst->st_mode & 022) != 0 || fst->st_nlink != 1) {
    return refused();
  }
  auto raw = file->readAllSecure(keys::kMaxPassphraseFileSize);
  if (!raw) {
    if (raw.error().Is(ErrorCode::kTooLarge)) return Fail("passphrase file is too large");
    return Fail(raw.error());
  }
  auto bytes = keys::PassphraseOf(std::move(*raw));
  if (!bytes) return Fail(bytes.error());
  return std::optional<SecureBytes>(std::move(*bytes));
}

std::string dataDir(std::string_view option) {
  // An option that is given is used untrimmed, ZARN_AGENT_DATA is trimmed, and otherwise
  // base::kDefaultDataRoot is used.
  if (!base::IsBlank(option)) return std::string(option);
  const std::string env = Getenv("ZARN_AGENT_DATA");
  if (!base::IsBlank(env)) return base::Trim(env);
  return std::string(base::kDefaultDataRoot);
}

Result<std::optional<SecureBytes>> passphrase(std::string_view option) {
  std::string path = base::Trim(option);
  if (path.empty()) path = base::Trim(Getenv("ZARN_AGENT_PASSPHRASE_FILE"));
  if (path.empty()) return std::optional<SecureBytes>();
  auto bytes = keys::ReadPassphraseFile(path);
  if (!bytes) return Fail(bytes.error());
  return std::optional<SecureBytes>(std::move(*bytes));
}

std::optional<eth::Key> openLedgerKey(const Invocation& inv, const agent::Layout& layout,
                                      std::string_view passFile) {
  auto pass = passphrase(passFile);
  if (!pass) {
    inv.fail(pass.error());
    return std::nullopt;
  }
  // OpenKey receives nullptr when there is no passphrase file. The reset comes before the result
  // is checked, so the passphrase is wiped whether or not the key opened.
  auto key = agent::OpenKey(layout, pass->has_value() ? &**pass : nullptr);
  pass->reset();  // wipes the passphrase
  if (!key) {
    if (key.error().Is(ErrorCode::kPassphraseRefused)) {
      inv.err_("passFile");
    } else {
      *inv.err << "key file could not be read\n";
    }
    return std::nullopt;
  }
  return std::move(*key);
}

// Returns trimmed a unless it is blank, and trimmed b otherwise: first("  ", " x ") returns "x",
// and two blanks give "".
std::string first(std::string_view a, std::string_view b) {
  const std::string_view ta = base::TrimView(a);
  return std::string(ta.empty() ? base::TrimView(b) : ta);
}

std::vector<std::string> hoistPositionals(const std::vector<std::string>& args,
                                          const std::set<std::string, std::less<>>& valueNames) {
  std::vector<std::string> options;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    if (a.empty() || a[0] != '-' || a == "-") {
      positionals.push_back(a);
      continue;
    }
    options.push_back(a);
    const std::size_t start = a.find_first_not_of('-');
    const std::string_view name =
        start == std::string::npos ? std::string_view() : std::string_view(a).substr(start);
    // A name in valueNames written without "=" takes the next argument as its value unless that
    // argument starts with '-'. So "--max 0.5" stays together, while "--bot=b1" takes nothing
    // more.
    if (name.find('=') == std::string_view::npos && valueNames.count(name) > 0 &&
        i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
      options.push_back(args[++i]);
    }
  }
  options.insert(options.end(), positionals.begin(), positionals.end());
  return options;
}

// Only std::cout, std::cerr and std::clog map to a descriptor; any other stream counts as not a
// terminal.
bool isTerminal(const std::ostream& stream) {
  int fd = -1;
  if (&stream == &std::cout) {
    fd = STDOUT_FILENO;
  } else if (&stream == &std::cerr || &stream == &std::clog) {
    fd = STDERR_FILENO;
  }
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A character device is not enough: /dev/kmsg is one, and would put a key into the kernel
  // log. Only a real terminal counts.
  return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

}  // namespace zarn::cli
