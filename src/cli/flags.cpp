/*
 * Implements FlagSet. Registration stores each option's kind and target pointer in a map keyed by
 * name. Parse walks the arguments once and writes each value straight through the matching
 * pointer, so values written before a failure stay written. It stops at the first non-option, at a
 * stop word, or after "--", and returns the remaining arguments in rest. JoinList joins values
 * with commas.
 */
#include "cli/flags.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace zarn::cli {
namespace {

// Only the listed spellings match exactly; "yes" or "tRUE" fail.
bool ParseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target) {
  // Registering a name again replaces the earlier option.
  options_[std::move(name)] = Option{Kind::kString, target};
}

void FlagSet::Bool(std::string name, bool* target) {
  options_[std::move(name)] = Option{Kind::kBool, target};
}

void FlagSet::StringList(std::string name, std::vector<std::string>* target) {
  options_[std::move(name)] = Option{Kind::kList, target};
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) const {
  Parsed p;
  auto fail = [&](std::string why, std::size_t at) {
    p.outcome = Outcome::kError;
    p.error = std::move(why);
    // rest starts at the given index, which is the failing argument or the one after it, depending
    // on the caller.
    p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    return p;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Any argument starting with "-" and at least two characters long is taken as an option, so
    // "-5" counts as one.
    if (arg.size() < 2 || arg[0] != '-') break;  // a word or a lone "-"
    // Stop words match whole arguments only, so "--version=x" is not a stop word.
    if (std::find(stopWords_.begin(), stopWords_.end(), arg) != stopWords_.end()) break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // "---x", "-=v" and "--=v" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad option " + arg, i);
    }
    std::string_view value;
    bool hasValue = false;
    // The first "=" splits the name from the value, so "--a=b=c" gives the value "b=c".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    ++i;
    // The option as it was written, without its value, for messages.
    const std::string shown = arg.substr(0, dashes) + std::string(name);
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Help is recognised only when no option of that name is registered.
      if (name == "h" || name == "help") {
        p.outcome = Outcome::kHelp;
        p.error = "help requested";
        p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return p;
      }
      return fail("unknown option " + shown, i);
    }
    const Option& opt = it->second;
    if (opt.kind == Kind::kBool) {
      bool b = true;
      // A boolean never takes the next argument, so in "-x false" the word "false" ends the
      // options.
      if (hasValue && !ParseBool(value, b)) {
        return fail("option " + shown + " takes true or false", i);
      }
      *static_cast<bool*>(opt.target) = b;
      continue;
    }
    if (!hasValue) {
      // The next argument is taken as the value even if it starts with "-", so "--name --x" sets
      // name to "--x".
      if (i >= args.size()) return fail("option " + shown + " needs a value", i);
      value = args[i++];
    }
    if (opt.kind == Kind::kString) {
      *static_cast<std::string*>(opt.target) = std::string(value);
    } else {
      // The index is already past the value here, so rest starts after the blank value.
      const std::string_view v = base::TrimView(value);
      if (v.empty()) return fail("option " + shown + " is empty", i);
      static_cast<std::vector<std::string>*>(opt.target)->emplace_back(v);
    }
  }
  // On success, rest starts at the first argument that was not consumed.
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

// An empty list gives an empty text.
std::string JoinList(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(values[i]);
  }
  return out;
}

}  // namespace zarn::cli
