// Whether the package manager owns the executable that upgrade-now would replace. A packaged
// executable is updated by the package manager alone: two updaters writing one file would undo
// each other, and dpkg would report the file as changed.
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "cli/upgrade.hpp"

namespace zarn::cli {
namespace {

// dpkg-query -S prints at most a few lines per path.
constexpr std::size_t kMaxQueryOutput = 64u << 10;

// The same file through a directory that is a link (/bin is /usr/bin on a merged /usr, and
// dpkg knows each file under the one name its package gives).
std::string ThroughRealDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return path;
  const std::string base = path.substr(slash + 1);
  const std::string realDir(real);
  return realDir == "/" ? "/" + base : realDir + "/" + base;
}

Result<std::vector<std::string>> Ask(const std::string& program, const std::string& path) {
  base::RunOptions opts;
  opts.capture = true;
  opts.maxOutput = kMaxQueryOutput;
  auto run = base::RunProgram(program, {"-S", path}, opts);
  if (!run) return Fail(run.error());
  // 1: no package has the path.
  if (run->exitCode == 1) return std::vector<std::string>{};
  if (!run->ok()) return Fail("dpkg-query -S " + path + ": " + run->describe());
  return ParseDpkgOwners(run->output, path);
}

}  // namespace

std::vector<std::string> ParseDpkgOwners(std::string_view output, std::string_view path) {
  std::vector<std::string> owners;
  for (const std::string_view line : base::Split(output, '\n')) {
    // "diversion by PKG from: PATH" and "diversion by PKG to: PATH" name no owner.
    if (base::StartsWith(line, "diversion by ")) continue;
    const auto sep = line.rfind(": ");
    if (sep == std::string_view::npos || line.substr(sep + 2) != path) continue;
    for (const std::string_view piece : base::Split(line.substr(0, sep), ',')) {
      const std::string_view name = base::TrimView(piece);
      if (!name.empty()) owners.emplace_back(name);
    }
  }
  return owners;
}

Result<std::vector<std::string>> PackagesOwning(const std::string& path,
                                                std::string_view dpkgQuery) {
  std::string program(dpkgQuery.empty() ? kDpkgQuery : dpkgQuery);
  if (program.find('/') == std::string::npos) {
    // Never from PATH: this runs as root. No dpkg here, no package owns anything.
    auto found = base::FindProgram(program, base::SystemProgramDirs());
    if (!found) return std::vector<std::string>{};
    program = std::move(*found);
  }
  auto owners = Ask(program, path);
  if (!owners || !owners->empty()) return owners;
  const std::string real = ThroughRealDir(path);
  if (real == path) return owners;
  return Ask(program, real);
}

std::string PackagedRefusal(const std::string& path, const std::vector<std::string>& packages) {
  const std::string& pkg = packages.front();
  return path + " belongs to the package " + pkg +
         ", which the package manager updates; run apt-get update && apt-get install "
         "--only-upgrade " +
         pkg + " instead (upgrade-now replaces only an executable installed without a package)";
}

}  // namespace zarn::cli
