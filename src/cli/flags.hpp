// The option parser shared by the global options and every sub-command.
//
// Syntax: one or two leading dashes before the name; a value after "=" in the same argument or
// as the next argument; a boolean is set by its name alone or by "=true"/"=false". Parsing
// stops at the first argument that does not begin with "-", at a lone "-", or after "--"
// (which is consumed). A repeated string option keeps its last value; a list option collects
// every occurrence. The parser never prints anything: callers decide every message.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli {

class FlagSet {
 public:
  enum class Outcome {
    kOk,
    kHelp,   // -h, -help or --help where no such option is defined
    kError,  // anything else that stops parsing
  };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string error;              // what went wrong, for kError ("unknown option --x")
    std::vector<std::string> rest;  // the arguments left after the options
  };

  void String(std::string name, std::string* target);
  void Bool(std::string name, bool* target);
  // Repeatable: each occurrence is trimmed and appended; a blank one fails with "empty".
  void StringList(std::string name, std::vector<std::string>* target);
  // Arguments that end the options like a non-option word would (left in `rest`).
  void StopAt(std::string word) { stopWords_.push_back(std::move(word)); }

  Parsed Parse(const std::vector<std::string>& args) const;

 private:
  enum class Kind { kString, kBool, kList };
  struct Option {
    Kind kind;
    void* target;
  };
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> stopWords_;
};

// Joins list values with ",".
std::string JoinList(const std::vector<std::string>& values);

}  // namespace zarn::cli
