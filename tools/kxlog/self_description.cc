/*
 * Generates roff man pages and a bash completion script by walking the CLI11 command tree, so both
 * list exactly the commands and options the parser knows. Visible and VisibleOptions choose what
 * appears, Roff escapes every user-facing text, and Page puts a .TH header and a NAME line in
 * front of a body callback that writes the other sections. WriteManPages builds the top-level page
 * and one page for each visible top-level command in memory, then writes them in order.
 * BashCompletion calls CompletionCases depth-first over the same tree. That call prints one case
 * arm per command path and also collects the paths the generated script uses to track which
 * command the user has typed so far.
 */
#include "self_description.h"

#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

namespace kxlog {
namespace {

// Keeps only subcommands with a non-empty group, because an empty group is how CLI11 hides a
// command. Hidden commands therefore stay out of both the pages and the completion.
std::vector<const CLI::App*> Visible(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
}

// Applies the same group rule to options, in the parser's own order.
std::vector<const CLI::Option*> VisibleOptions(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); });
}

// Text as roff reads it: backslashes and hyphens literal, and no line
// that starts a request.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // In roff, \e prints a backslash; a bare backslash would start an escape sequence together
      // with the next character.
      out += "\\e";
    } else if (c == '-') {
      // \- is roff's minus sign, so "--lines" copied from the page can be typed as it reads.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Only the first character needs this treatment, because roff reads a line that starts with . or
  // ' as a request. The zero-width \& turns ".x" into "\&.x", which prints as text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// "-n, --lines N" of an option; a flag without its argument.
std::string Synopsis(const CLI::Option& o) {
  // A purely positional option shows only its display name. Anything reachable by a flag lists its
  // short names first and then its long names, so snames {n} and lnames {lines} give "-n,
  // --lines".
  if (o.get_positional() && !o.nonpositional()) return o.get_name(true);
  std::string names;
  for (const std::string& s : o.get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const std::string& l : o.get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  // An option that takes at most 0 values is a flag and gets no argument word. Any other option is
  // followed by its type name, or by VALUE when it has none.
  if (o.get_items_expected_max() != 0) {
    const std::string type = o.get_type_name();
    names += " " + (type.empty() ? std::string("VALUE") : type);
  }
  return names;
}

void Options(std::ostream& out, const CLI::App& app) {
  for (const CLI::Option* o : VisibleOptions(app)) {
    // Each option becomes a .TP tagged paragraph: the synopsis in bold as the tag, then the
    // description as the indented body.
    out << ".TP\n.B " << Roff(Synopsis(*o)) << "\n" << Roff(o->get_description()) << "\n";
  }
}

// Recurses through nested commands, and prefix grows at each level, so command b under a under
// kxlog is headed "kxlog a b". A command's options come right after its heading, before its
// children.
void Commands(std::ostream& out, const CLI::App& app, const std::string& prefix) {
  for (const CLI::App* c : Visible(app)) {
    const std::string name = prefix + " " + c->get_name();
    out << ".SS " << Roff(name) << "\n" << Roff(c->get_description()) << "\n";
    Options(out, *c);
    Commands(out, *c, name);
  }
}

// The title goes into .TH as given, while name and summary pass through Roff. The " \- " between
// name and summary is the usual separator of a man page's NAME line.
std::string Page(const std::string& title, const std::string& name, const std::string& summary,
                 const std::string& version, const std::function<void(std::ostream&)>& body) {
  std::ostringstream out;
  out << ".TH " << title << " 1 \"\" \"kxlog " << version << "\" \"Kestrix log server\"\n"
      << ".SH NAME\n"
      << Roff(name) << " \\- " << Roff(summary) << "\n";
  body(out);
  return out.str();
}

std::string Upper(std::string s) {
  // Turns kxlog-var into KXLOG-VAR for the title. The cast to unsigned char keeps toupper defined
  // for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The words of one command path, for the completion.
void CompletionCases(std::ostream& out, const CLI::App& app, const std::string& path,
                     std::vector<std::string>* paths) {
  std::string words;
  // Candidates at this level are the subcommand names first, then each option's long names and
  // then its short names, all separated by spaces.
  for (const CLI::App* c : Visible(app)) words += (words.empty() ? "" : " ") + c->get_name();
  for (const CLI::Option* o : VisibleOptions(app)) {
    for (const std::string& l : o->get_lnames()) words += (words.empty() ? "--" : " --") + l;
    for (const std::string& s : o->get_snames()) words += (words.empty() ? "-" : " -") + s;
  }
  // Prints one bash case arm: when the walked path equals path exactly, the script sets words to
  // this level's candidates.
  out << "    \"" << path << "\") words=\"" << words << "\" ;;\n";
  // paths records each path in the order visited, with the root first; BashCompletion skips
  // paths[0] because of that order.
  paths->push_back(path);
  for (const CLI::App* c : Visible(app)) {
    CompletionCases(out, *c, path + " " + c->get_name(), paths);
  }
}

}  // namespace

// Builds all pages before writing any. The first failing write returns its error at once, and
// pages already written stay on disk.
std::string WriteManPages(const CLI::App& app, const std::string& version, const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> pages;
  pages.emplace_back(
      "kxlog.1",
      Page("KXLOG", "kxlog", "the Kestrix log server tool", version, [&](std::ostream& out) {
        out << ".SH SYNOPSIS\n.B kxlog\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR ...\n"
            << ".SH OPTIONS\n";
        Options(out, app);
        out << ".SH COMMANDS\n";
        for (const CLI::App* c : Visible(app)) {
          // .BR sets the page name in bold and "(1)" in roman. Each command's entry points to its
          // own kxlog-NAME page.
          out << ".TP\n.BR kxlog\\-" << Roff(c->get_name()) << " (1)\n"
              << Roff(c->get_description()) << "\n";
        }
        out << ".SH EXIT STATUS\n0 success, 1 failure (the message says why), 2 a usage error.\n";
      }));
  // Only top-level visible commands get their own page; deeper commands become subsections of
  // their parent's page through Commands.
  for (const CLI::App* c : Visible(app)) {
    const std::string name = "kxlog-" + c->get_name();
    pages.emplace_back(
        name + ".1", Page(Upper(name), name, c->get_description(), version, [&](std::ostream& out) {
          // The COMMAND ... part is shown only when the command has visible subcommands.
          out << ".SH SYNOPSIS\n.B kxlog " << Roff(c->get_name()) << "\n[\\fIOPTIONS\\fR]"
              << (Visible(*c).empty() ? "" : " \\fICOMMAND\\fR ...") << "\n";
          // The OPTIONS and COMMANDS sections are left out when they would be empty.
          if (!VisibleOptions(*c).empty()) {
            out << ".SH OPTIONS\n";
            Options(out, *c);
          }
          if (!Visible(*c).empty()) {
            out << ".SH COMMANDS\n";
            Commands(out, *c, "kxlog " + c->get_name());
          }
          out << ".SH SEE ALSO\n.BR kxlog (1)\n";
        }));
  }
  for (const auto& [file, text] : pages) {
    // Binary mode keeps \n line endings as written, and trunc replaces any earlier page of the
    // same name.
    std::ofstream f(dir + "/" + file, std::ios::binary | std::ios::trunc);
    f << text;
    // An unopened stream is already in a failed state, so flush also reports a directory that
    // cannot be written. Files after the failing one are not tried.
    if (!f.flush()) return "cannot write " + dir + "/" + file;
  }
  return {};
}

std::string BashCompletion(const CLI::App& app) {
  std::ostringstream cases;
  std::vector<std::string> paths;
  // The arms are collected first because the word-walking loop printed before them needs the full
  // list of paths.
  CompletionCases(cases, app, "kxlog", &paths);
  std::ostringstream out;
  out << "# bash completion for kxlog (made by kxlog completion bash)\n"
      << "_kxlog() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} path=kxlog words i\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case \"$path ${COMP_WORDS[i]}\" in\n      ";
  // Starts at 1 to skip the root, since no word extends to "kxlog" itself. For example, the paths
  // kxlog, kxlog var and kxlog var list give the pattern "kxlog var"|"kxlog var list". A word that
  // makes no known path, such as an option or a value, leaves path unchanged.
  for (size_t i = 1; i < paths.size(); ++i) out << (i > 1 ? "|" : "") << "\"" << paths[i] << "\"";
  // With -o default, bash falls back to its default file-name completion when compgen offers
  // nothing.
  out << ") path=\"$path ${COMP_WORDS[i]}\" ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  case $path in\n"
      << cases.str() << "  esac\n"
      << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      << "}\n"
      << "complete -o default -F _kxlog kxlog\n";
  return out.str();
}

}  // namespace kxlog
