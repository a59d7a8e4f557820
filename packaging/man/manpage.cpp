/*
 * Turns the help text of zarn-agent into a roff manual page. Render walks the help's lines after
 * the title, choosing a Mode by how many headings it has seen, and hands each line to a Page. Page
 * appends roff to one string and tracks whether a no-fill (.nf) block or a paragraph is open and
 * whether the section holds anything yet, so that .PP goes only between blocks. Text from the help
 * or from Words passes through Escape or Bold before it is appended. After the help, the fixed
 * FILES, ENVIRONMENT, EXIT STATUS and SEE ALSO sections come from Words.
 */
#include "manpage.hpp"

#include <set>

#include "base/strings.hpp"

namespace zarn::man {
namespace {

using base::EndsWith;
using base::StartsWith;

// The em dash is written with a space on each side, so the title must hold " — " with both spaces
// for Render to split it.
constexpr std::string_view kEmDash = " \xE2\x80\x94 ";   // between the title's name and summary
constexpr std::string_view kFullColon = "\xEF\xBC\x9A";  // ends the Chinese headings

// Counts only leading spaces; a tab counts as text.
std::size_t IndentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// A heading starts at the margin and ends with an ASCII colon or the full-width one: "Language:"
// is a heading, "  Options:" is not.
bool IsHeading(std::string_view line) {
  return !line.empty() && line[0] != ' ' && (EndsWith(line, ":") || EndsWith(line, kFullColon));
}

// Only for lines IsHeading accepted: it drops one byte for ":" or kFullColon.size() bytes for the
// full-width colon, so "Language:" gives "Language".
std::string_view HeadingWord(std::string_view line) {
  return line.substr(0, line.size() - (EndsWith(line, ":") ? 1 : kFullColon.size()));
}

// ASCII letters only; other bytes, including those of multi-byte UTF-8 characters, pass unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Bold(std::string_view s) { return "\\fB" + Escape(s) + "\\fR"; }

// A usage line: the program's name in bold, the rest as it is.
std::string UsageLine(std::string_view text) {
  // Only the first occurrence is bolded: "sudo zarn-agent pay" gives "sudo ", then the bold name,
  // then " pay", each piece escaped.
  constexpr std::string_view kName = "zarn-agent";
  const auto at = text.find(kName);
  if (at == std::string_view::npos) return Escape(text);
  std::string out = at == 0 ? std::string() : Escape(text.substr(0, at));
  return out + Bold(kName) + Escape(text.substr(at + kName.size()));
}

bool IsUsage(std::string_view trimmed) {
  // The trailing space is required, so a bare "zarn-agent" or a longer word that begins with it is
  // not a usage line.
  return StartsWith(trimmed, "zarn-agent ") || StartsWith(trimmed, "sudo zarn-agent ");
}

// gap_ is set by every block or entry and cleared only by a heading, so the first block under a
// heading gets no .PP and later ones do.
class Page {
 public:
  explicit Page(const Words& w) : w_(w) {}

  void section(std::string_view title) {
    close();
    out_ += ".SH " + Escape(title) + "\n";
    gap_ = false;
  }
  void subsection(std::string_view title) {
    close();
    out_ += ".SS " + Escape(title) + "\n";
    gap_ = false;
  }
  // A line of a block kept as it is (usage lines), indented by `indent` spaces.
  void verbatim(std::string_view text, std::size_t indent) {
    if (!verbatim_) {
      endParagraph();
      startBlock();
      out_ += ".nf\n";
      verbatim_ = true;
    }
    // Leading spaces are written after a zero-width \&, so the line does not begin with a space.
    out_ +=
        (indent > 0 ? "\\&" + std::string(indent, ' ') : std::string()) + UsageLine(text) + "\n";
  }
  void prose(std::string_view text) {
    if (verbatim_) endVerbatim();
    if (!paragraph_) {
      startBlock();
      paragraph_ = true;
    }
    out_ += Escape(text) + "\n";
    // A URL that ends a line of the help ends what it says there: the next line does not go on
    // from it.
    const auto space = text.rfind(' ');
    const std::string_view last = space == std::string_view::npos ? text : text.substr(space + 1);
    // With fill, consecutive prose lines run together into one paragraph; without it, each line
    // ends with .br. A last word containing "://" forces a .br even when filling.
    if (!w_.fill || last.find("://") != std::string_view::npos) out_ += ".br\n";
  }
  void entry(std::string_view term, std::string_view text) {
    close();
    // .TP puts the bold term on the tag line and the description indented beneath it.
    out_ += ".TP\n" + Bold(term) + "\n" + Escape(text) + "\n";
    gap_ = true;
  }
  void raw(std::string_view roff) { out_ += roff; }
  // A blank line of the help: the paragraph or block ends.
  void close() {
    endVerbatim();
    endParagraph();
  }
  std::string take() {
    close();
    // close first emits .fi for any open no-fill block, so the page never ends inside one.
    return std::move(out_);
  }

 private:
  void startBlock() {
    if (gap_) out_ += ".PP\n";
    gap_ = true;
  }
  void endVerbatim() {
    if (verbatim_) out_ += ".fi\n";
    verbatim_ = false;
  }
  void endParagraph() { paragraph_ = false; }

  const Words& w_;
  std::string out_;
  bool verbatim_ = false;
  bool paragraph_ = false;
  bool gap_ = false;  // something stands in the section already: the next block is set apart
};

// For example, "sudo(8), apt-get(8)" becomes a bold sudo followed by "(8)," then a line break,
// then a bold apt\-get followed by "(8)"; an empty list writes nothing.
void SeeAlso(Page& page, std::string_view list) {
  std::string line;
  for (std::string_view item : base::Split(list, ',')) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto paren = item.find('(');
    if (!line.empty()) line += ",\n";
    line += paren == std::string_view::npos
                ? Bold(item)
                : Bold(item.substr(0, paren)) + Escape(item.substr(paren));
  }
  if (!line.empty()) page.raw(line + "\n");
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Only the first character can be a control character; \& in front makes a leading "." or "'"
  // print as text.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // Each "-" becomes \-, a minus sign, so "--lang" is written as "\-\-lang" and the option can
      // be copied from the page as typed.
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> Render(std::string_view help, const Words& words,
                                  std::string_view version, std::string_view date,
                                  std::string* error) {
  // error may be null; then the reason is dropped and only nullopt is returned.
  const auto fail = [error](std::string why) -> std::optional<std::string> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  const std::vector<std::string_view> lines = base::Split(help, '\n');
  if (lines.empty()) return fail("the help text is empty");
  const std::string_view title = lines.front();
  const auto dash = title.find(kEmDash);
  // dash == 0 would leave the NAME section with an empty name.
  if (dash == std::string_view::npos || dash == 0) {
    return fail("the help's first line is not \"NAME \xE2\x80\x94 SUMMARY\"");
  }

  Page page(words);
  // The coding line declares the page as UTF-8, which the Chinese page needs.
  page.raw(".\\\" -*- coding: UTF-8 -*-\n");
  page.raw(
      ".\\\" Made from the help text of zarn-agent when it is built: change the help, not this.\n");
  page.raw(".TH ZARN\\-AGENT 1 \"" + Escape(date) + "\" \"zarn\\-agent " + Escape(version) +
           "\" \"" + Escape(words.manual) + "\"\n");
  // Ragged right and no hyphenation: options, paths and URLs come out as they are typed.
  page.raw(".nh\n.ad l\n");
  page.section(words.name);
  // NAME in the usual "name \- summary" form.
  page.raw(Escape(title.substr(0, dash)) + " \\- " + Escape(title.substr(dash + kEmDash.size())) +
           "\n");

  enum class Mode { kIntro, kSynopsis, kCommands, kBody, kTrailer };
  Mode mode = Mode::kIntro;
  // The first heading opens SYNOPSIS and the second COMMANDS; any later heading named after a
  // listed command becomes a subsection under a single usage section, and any other heading
  // becomes a section of its own.
  int headings = 0;
  bool usageOpened = false;
  std::set<std::string_view> commands;
  bool inUsage = false;  // the last line was a usage line or went on with one
  // Starts at 1: the title line has already been used for NAME.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t indent = IndentOf(line);
    const std::string_view text = line.substr(indent);
    if (text.empty()) {
      page.close();
      inUsage = false;
      continue;
    }
    if (IsHeading(line)) {
      inUsage = false;
      const std::string_view word = HeadingWord(line);
      ++headings;
      if (headings == 1) {
        page.section(words.synopsis);
        mode = Mode::kSynopsis;
      } else if (headings == 2) {
        page.section(words.commands);
        mode = Mode::kCommands;
      } else if (commands.count(word) != 0) {
        if (!usageOpened) page.section(words.usage);
        usageOpened = true;
        page.subsection(word);
        mode = Mode::kBody;
      } else {
        page.section(words.upperHeadings ? Upper(word) : std::string(word));
        mode = Mode::kBody;
      }
      continue;
    }
    // A non-heading line at the margin is only allowed after COMMANDS; the first such line opens
    // FILES, later ones stay in it, and with fill each is followed by .br.
    if (indent == 0) {
      if (headings < 2)
        return fail("line " + std::to_string(i + 1) + " stands before the commands");
      if (mode != Mode::kTrailer) page.section(words.files);
      mode = Mode::kTrailer;
      page.prose(text);
      if (words.fill) page.raw(".br\n");
      continue;
    }
    switch (mode) {
      case Mode::kIntro:
        return fail("line " + std::to_string(i + 1) + " stands before the first heading");
      case Mode::kSynopsis:
        page.verbatim(text, 0);
        break;
      case Mode::kCommands: {
        // "run   Start the agent" gives the term "run" and the text "Start the agent" once its
        // leading spaces are dropped.
        const auto space = text.find(' ');
        if (space == std::string_view::npos) {
          return fail("command line " + std::to_string(i + 1) + " has no description");
        }
        const std::string_view word = text.substr(0, space);
        std::string_view what = text.substr(space);
        while (!what.empty() && what.front() == ' ') what.remove_prefix(1);
        commands.insert(word);
        page.entry(word, what);
        break;
      }
      case Mode::kBody:
      case Mode::kTrailer:
        // A line indented more than two spaces right after a usage line continues that line: at
        // indent 6 it is written with 4 spaces.
        if (indent <= 2 && IsUsage(text)) {
          page.verbatim(text, 0);
          inUsage = true;
        } else if (indent > 2 && inUsage) {
          page.verbatim(text, indent - 2);  // the usage line goes on
        } else {
          page.prose(text);
          inUsage = false;
        }
        break;
    }
  }
  // Both checks are needed: a second heading with no command lines under it still lists no
  // commands.
  if (headings < 2 || commands.empty()) return fail("the help lists no commands");

  // When margin lines have already opened FILES, its fixed entries follow them in the same
  // section.
  if (mode != Mode::kTrailer) page.section(words.files);
  for (const Entry& e : words.fileEntries) page.entry(e.term, e.text);
  page.section(words.environment);
  for (const Entry& e : words.environmentEntries) page.entry(e.term, e.text);
  page.section(words.exitStatus);
  for (const Entry& e : words.exitEntries) page.entry(e.term, e.text);
  page.section(words.seeAlso);
  SeeAlso(page, words.seeAlsoText);
  return page.take();
}

}  // namespace zarn::man
