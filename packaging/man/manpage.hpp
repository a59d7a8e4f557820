// The zarn-agent(1) manual page, written in roff from the help text that `zarn-agent help`
// prints, so that the page and the help never disagree. The help's layout gives the page its
// shape: the title line is NAME, the first heading SYNOPSIS, the second the list of commands,
// a heading named after a command its usage, and lines at the margin after the last section
// open FILES. The page's own words (section names, environment, exit status, files, see also)
// come with the language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::man {

// One entry of a list section: the term in bold, then its description.
struct Entry {
  std::string_view term;
  std::string_view text;
};

// What the help text does not say, in one language; the section names are English unless set.
struct Words {
  std::string_view manual = "User Commands";
  std::string_view name = "NAME";
  std::string_view synopsis = "SYNOPSIS";
  std::string_view commands = "COMMANDS";
  std::string_view usage = "COMMAND USAGE";  // the section over the commands' own usage
  std::string_view files = "FILES";
  std::string_view environment = "ENVIRONMENT";
  std::string_view exitStatus = "EXIT STATUS";
  std::string_view seeAlso = "SEE ALSO";
  bool fill = true;  // join the help's lines into paragraphs; false keeps each line as it is
  bool upperHeadings = true;  // "Language:" becomes LANGUAGE
  std::vector<Entry> fileEntries;
  std::vector<Entry> environmentEntries;
  std::vector<Entry> exitEntries;
  std::string_view seeAlsoText;  // pages as "name(section)", comma-separated
};

// The page, or nothing (with why in *error) when the help text lacks the layout above.
std::optional<std::string> Render(std::string_view help, const Words& words,
                                  std::string_view version, std::string_view date,
                                  std::string* error);

// Text for a roff text line: backslashes and minus signs escaped, a leading control character
// made harmless.
std::string Escape(std::string_view text);

}  // namespace zarn::man
