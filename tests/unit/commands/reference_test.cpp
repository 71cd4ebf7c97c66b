// The page's reference (docs/commands.md) and the TypeScript declarations (sdk/norvo-bridge.d.ts)
// against the code: every command of the table and nothing else, every argument of each binder
// with its type and whether it may be left out, and every text the code gives the page.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "files.hpp"

namespace norvo::commands {
namespace {

namespace fs = std::filesystem;

// Each check takes a document as a string and returns a list of problem sentences, empty when
// document and code agree, so one run reports all mismatches it finds. command_names and
// command_arguments say what the code binds, and a small scanner of C++ string literals collects
// the texts. Because the checks work on strings, the tests also hand them damaged copies and use
// `added` to show that a damage is noticed. Paths are resolved against NORVO_SOURCE_DIR, so the
// source tree must be present when the tests run.
const fs::path kRoot = NORVO_SOURCE_DIR;

// Where the texts that reach the page are written: the print commands and their transports, the
// storage backup, the dispatcher and the argument binding. Folders are read without their
// subfolders: the image decoders' and the logo download's descriptions reach standard error
// only, inside the documented logo warning. The gate's texts are docs/bridge.md's.
const std::vector<fs::path> kTextSources = {
    "src/services/printing",       "src/commands",
    "src/shell/binding.hpp",       "src/shell/binding.cpp",
    "src/shell/json_describe.cpp", "src/shell/data_dir.cpp",
};
const std::set<fs::path> kNotScanned = {
    "src/services/printing/http_get.cpp",
    "src/services/printing/curl_library.cpp",
    "src/commands/gate.cpp",
};
// Literals in those files that are no text for the page.
const std::set<std::string> kNotPageText = {
    "%04x",    // how ids are formatted
    "0x%02X",  // how an unreadable status byte is formatted ("0xHH" in the reference)
    ".%d.%llu.%016llx.tmp",
    ".tmp",  // the storage backup's temporary file names
    "NaN",
    "-inf",        // numbers a page's JSON cannot hold
    "byte array",  // a JSON value a page cannot send
};

struct Literal {
  // Where the literal starts; for joined literals, where the first one starts.
  int line = 0;
  std::string text;
};

// The string literals of C++ source, unescaped, with adjacent literals joined as the compiler
// joins them. Comments, character literals and preprocessor lines are skipped.
std::vector<Literal> string_literals(const std::string& src) {
  std::vector<Literal> out;
  bool joinable = false;  // only whitespace and comments since the last literal
  int line = 1;
  std::size_t i = 0;
  // Moves the position and counts the line breaks passed, which keeps `line` right as long as i
  // changes nowhere else. The end is clamped, so a find that returns npos, as for a comment on a
  // last line without a line break, ends the scan.
  auto advance = [&](std::size_t to) {
    line += static_cast<int>(std::count(src.begin() + static_cast<long>(i),
                                        src.begin() + static_cast<long>(std::min(to, src.size())),
                                        '\n'));
    i = std::min(to, src.size());
  };
  // Appends to the previous literal when nothing but blanks and comments came between, and keeps
  // that literal's line. Otherwise it starts a new entry.
  auto add = [&](int at, std::string text) {
    if (joinable && !out.empty()) {
      out.back().text += text;
    } else {
      out.push_back({at, std::move(text)});
    }
    joinable = true;
  };
  while (i < src.size()) {
    const char c = src[i];
    const bool line_start = i == 0 || src[i - 1] == '\n';
    // A line whose first visible character is '#' is skipped, so the quoted path of an #include
    // does not count as a text.
    if (line_start && src.find_first_not_of(" \t", i) != std::string::npos &&
        src[src.find_first_not_of(" \t", i)] == '#') {
      advance(src.find('\n', i));
      joinable = false;
    } else if (src.compare(i, 2, "//") == 0) {
      // Comments are recognised before quotes, so a quote inside one opens no literal. `joinable`
      // is left alone: literals on both sides of a comment still join.
      advance(src.find('\n', i));
    } else if (src.compare(i, 2, "/*") == 0) {
      advance(src.find("*/", i) + 2);
    } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
               (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])))) {
      // A raw string ends at its own delimiter, not at the next quote. For R"x(a "b")x" the
      // delimiter is x and the end looked for is )x", so the inner quotes stay in the text.
      const std::size_t open = src.find('(', i);
      const std::string end = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const std::size_t close = src.find(end, open);
      // Taken before advance, which moves `line` past a literal that spans several lines.
      const int at = line;
      std::string text = src.substr(open + 1, close - open - 1);
      advance(close + end.size());
      add(at, std::move(text));
    } else if (c == '"') {
      std::string text;
      std::size_t j = i + 1;
      for (; j < src.size() && src[j] != '"'; ++j) {
        if (src[j] != '\\') {
          text += src[j];
          continue;
        }
        // The character after a backslash is consumed here, so an escaped quote does not end the
        // literal. n, t and 0 are translated, and an escaped quote or backslash stands for itself.
        const char e = src[++j];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e;
      }
      const int at = line;
      advance(j + 1);
      add(at, std::move(text));
    } else if (c == '\'') {
      // Without this branch the character '"' would open a string and turn the rest of the source
      // inside out. An escape counts as two characters, so '\'' ends at its last quote.
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
      advance(j + 1);
      joinable = false;
    } else {
      // Any other visible character, such as a comma between two arguments, separates literals.
      if (!std::isspace(static_cast<unsigned char>(c))) joinable = false;
      advance(i + 1);
    }
  }
  return out;
}

struct SourceText {
  std::string where;  // file:line
  std::string text;
};

std::vector<SourceText> page_texts() {
  std::vector<fs::path> files;
  for (const fs::path& source : kTextSources) {
    if (fs::is_directory(kRoot / source)) {
      for (const auto& entry : fs::directory_iterator(kRoot / source)) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) {
          // Kept relative to the root, the same form as the entries of kNotScanned, which are
          // looked up as whole paths.
          files.push_back(source / entry.path().filename());
        }
      }
    } else {
      files.push_back(source);
    }
  }
  std::vector<SourceText> out;
  for (const fs::path& file : files) {
    if (kNotScanned.count(file)) continue;
    for (Literal& literal : string_literals(test::read_file(kRoot / file))) {
      // The joined text is compared as a whole, so a longer message that merely contains ".tmp" is
      // still checked.
      if (kNotPageText.count(literal.text)) continue;
      out.push_back({file.string() + ":" + std::to_string(literal.line), std::move(literal.text)});
    }
  }
  return out;
}

// The body of each "## `name`" section of the reference, by command name.
std::map<std::string, std::string> command_sections(const std::string& doc) {
  static const std::regex heading("^## `([^`]+)`$");
  std::map<std::string, std::string> out;
  // Points into the map. Adding sections does not invalidate it, because std::map leaves its
  // elements where they are.
  std::string* body = nullptr;
  std::istringstream in(doc);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      body = &out[m[1]];
    } else if (line.rfind("## ", 0) == 0) {
      body = nullptr;
    } else if (body != nullptr) {
      *body += line + "\n";
    }
  }
  return out;
}

struct Row {
  std::string key;
  std::string type;
  std::string required;
};

// The rows of the "| Key | Type | Required | ..." table of one section.
std::vector<Row> argument_rows(const std::string& section) {
  std::vector<Row> rows;
  bool in_table = false;
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) {
    // Only tables with this header are read, so a section may hold others. The first line that is
    // neither the separator nor starts with a backquoted key ends the table.
    if (line.rfind("| Key | Type | Required |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| `", 0) != 0) {
      in_table = false;
      continue;
    }
    std::vector<std::string> cells;
    // Dropping the first '|' makes cells[0] the key; otherwise an empty cell would come before it.
    std::stringstream cells_in(line.substr(1));
    for (std::string cell; std::getline(cells_in, cell, '|');) {
      // Trims both ends. For a cell of blanks find_first_not_of returns npos, so erase empties it.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    if (cells.size() < 3) continue;
    // Takes off the backquotes: the row "| `port` | integer 0-65535 | required |" gives port,
    // integer 0-65535, required.
    rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2]});
  }
  return rows;
}

// Writes the keys in binding order, as in "port data? ", with a space after each one.
// declared_commands builds its lists in the same form, and check_typings compares the two as
// strings.
std::string keys_of(const std::vector<ArgumentInfo>& args) {
  std::string out;
  for (const auto& a : args) out += std::string(a.key) + (a.optional ? "? " : " ");
  return out;
}

// Looks in both directions: commands without a section, then sections without a command.
std::vector<std::string> check_commands(const std::string& doc) {
  std::vector<std::string> problems;
  const auto sections = command_sections(doc);
  for (std::string_view name : command_names()) {
    if (!sections.count(std::string(name))) {
      problems.push_back("`" + std::string(name) + "` has no \"## `" + std::string(name) +
                         "`\" section");
    }
  }
  for (const auto& [name, body] : sections) {
    if (!command_arguments(name)) problems.push_back("`" + name + "` is no command of the table");
  }
  return problems;
}

std::vector<std::string> check_arguments(const std::string& doc) {
  std::vector<std::string> problems;
  for (const auto& [name, body] : command_sections(doc)) {
    const auto args = command_arguments(name);
    // A section for an unknown command is left to check_commands, so it is not reported twice.
    if (!args) continue;
    const std::vector<Row> rows = argument_rows(body);
    if (args->empty() && rows.empty() && body.find("Arguments: none.") == std::string::npos) {
      problems.push_back("`" + name + "` takes no argument but does not say \"Arguments: none.\"");
    }
    // Comparing the joined keys finds a missing, an extra and a misplaced argument in one step.
    std::string documented;
    for (const Row& row : rows) documented += row.key + " ";
    std::string bound;
    for (const auto& a : *args) bound += std::string(a.key) + " ";
    if (documented != bound) {
      problems.push_back("`" + name + "` documents the arguments [" + documented + "] but binds [" +
                         bound + "] (in binding order)");
      // The loop below pairs rows and arguments by index, which makes sense only when both lists
      // have the same keys in the same order.
      continue;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ArgumentInfo& a = (*args)[i];
      const std::string required = a.optional ? "optional" : "required";
      if (rows[i].required != required) {
        problems.push_back("`" + name + "` `" + rows[i].key + "` is " + required +
                           ", documented as \"" + rows[i].required + "\"");
      }
      if (rows[i].type != a.type) {
        problems.push_back("`" + name + "` `" + rows[i].key + "` takes " + std::string(a.type) +
                           ", documented as \"" + rows[i].type + "\"");
      }
    }
  }
  return problems;
}

std::vector<std::string> check_texts(const std::string& doc, const std::vector<SourceText>& texts) {
  std::vector<std::string> problems;
  for (const SourceText& t : texts) {
    // The text has to stand in the reference word for word, as one unbroken run of characters; a
    // sentence wrapped over two lines is not found.
    if (doc.find(t.text) == std::string::npos) {
      problems.push_back(t.where + ": \"" + t.text + "\" is not in docs/commands.md");
    }
  }
  return problems;
}

// The program commands of the declarations: name -> "key key? ..." (? for optional keys), from
// the interface NorvoProgramCommands, written one member per line.
struct Declared {
  std::map<std::string, std::string> keys;
  // Faults noticed while reading, such as a wrong type; check_typings starts its own list with
  // them.
  std::vector<std::string> problems;
};

Declared declared_commands(const std::string& dts) {
  // The indentation is part of both patterns: two spaces for a command, six for an argument. A
  // declaration laid out differently is not seen and then shows up as missing.
  static const std::regex command("^  ([A-Za-z0-9_]+): \\{$");
  static const std::regex member("^      ([A-Za-z0-9_]+)([?]?): (.+);$");
  Declared out;
  std::istringstream in(dts);
  bool inside = false;
  std::string current;
  bool in_args = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "export interface NorvoProgramCommands {") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line == "}") break;
    std::smatch m;
    if (std::regex_match(line, m, command)) {
      current = m[1];
      // Indexing creates the entry, so a command without arguments is still known, with an empty
      // list of keys.
      out.keys[current];
    } else if (line == "    args: {") {
      in_args = true;
    } else if (line == "    };") {
      in_args = false;
    } else if (in_args && std::regex_match(line, m, member)) {
      // The '?' takes part in two checks: the type must then also admit null, and the key is
      // listed as optional.
      const bool optional = m[2] == "?";
      std::string type = m[3];
      const auto args = command_arguments(current);
      const ArgumentInfo* bound = nullptr;
      if (args) {
        for (const ArgumentInfo& a : *args) {
          if (a.key == m[1].str()) bound = &a;
        }
      }
      if (optional) {
        // " | null" has seven characters. It is cut off before the type is looked up, so "number |
        // null" is checked as "number". The size is tested first because the subtraction would
        // wrap around for a shorter type.
        if (type.size() < 7 || type.substr(type.size() - 7) != " | null") {
          out.problems.push_back(current + "." + m[1].str() +
                                 ": an optional argument also takes null");
        } else {
          type.resize(type.size() - 7);
        }
      }
      // For each type name of the binder, the TypeScript types that may declare it. A binder type
      // that is not listed here is reported, so a new one needs an entry.
      static const std::map<std::string, std::set<std::string>> kTypes = {
          {"string", {"string", "PrinterType", "CodePage"}},
          {"integer 0-65535", {"number"}},
          {"integer 0-4294967295", {"number"}},
          {"array of integers 0-255", {"number[]"}},
          {"array of `TicketLine`", {"Array<TicketLine | TicketLineArray>"}},
      };
      // A key the binder does not know gets no type check; the comparison of key lists in
      // check_typings reports it.
      if (bound != nullptr) {
        const auto allowed = kTypes.find(std::string(bound->type));
        if (allowed == kTypes.end() || !allowed->second.count(type)) {
          out.problems.push_back(current + "." + m[1].str() + ": declared " + type + " for " +
                                 std::string(bound->type));
        }
      }
      out.keys[current] += m[1].str() + (optional ? "? " : " ");
    }
  }
  return out;
}

std::vector<std::string> check_typings(const std::string& dts) {
  Declared declared = declared_commands(dts);
  std::vector<std::string> problems = std::move(declared.problems);
  for (std::string_view name : command_names()) {
    const auto it = declared.keys.find(std::string(name));
    if (it == declared.keys.end()) {
      problems.push_back("`" + std::string(name) + "` is not declared in NorvoProgramCommands");
      continue;
    }
    // The name comes from the command table itself, so its arguments are looked up without testing
    // for an unknown command.
    const std::string bound = keys_of(*command_arguments(name));
    if (it->second != bound) {
      problems.push_back("`" + std::string(name) + "` declares [" + it->second + "] but binds [" +
                         bound + "]");
    }
  }
  for (const auto& [name, keys] : declared.keys) {
    if (!command_arguments(name)) problems.push_back("`" + name + "` is no command of the table");
  }
  return problems;
}

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += "  " + p + "\n";
  return out;
}

// Read once and shared by the tests, which alter copies of it.
const std::string& reference() {
  static const std::string doc = test::read_file(kRoot / "docs/commands.md");
  return doc;
}

const std::string& typings() {
  static const std::string dts = test::read_file(kRoot / "sdk/norvo-bridge.d.ts");
  return dts;
}

// The problems of `after` that `before` did not have: what a change of the reference caused.
std::vector<std::string> added(const std::vector<std::string>& after,
                               const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const auto& p : after) {
    // Problems are compared as whole sentences, so the tests on damaged copies count just what
    // their own change caused, even if the real document has problems already.
    if (std::find(before.begin(), before.end(), p) == before.end()) out.push_back(p);
  }
  return out;
}

// Removes the lines of `text` that contain `needle`.
std::string without_lines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) out += line + "\n";
  }
  return out;
}

TEST(Reference, DocumentsEveryCommandOfTheTableAndNoOther) {
  ASSERT_FALSE(reference().empty());
  const auto problems = check_commands(reference());
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// A command without a section passes here, since only existing sections are looked at; the test
// above catches that case.
TEST(Reference, ArgumentTablesListEveryKeyOfTheBinderInOrderWithTypeAndRequirement) {
  const auto problems = check_arguments(reference());
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Reference, EveryTextTheCodeGivesThePageIsInTheReference) {
  const auto texts = page_texts();
  // The scan found the texts where they are written (a moved folder must not pass silently).
  ASSERT_TRUE(std::any_of(texts.begin(), texts.end(), [](const SourceText& t) {
    return t.text == "vendor_id requerido para impresion USB";
  }));
  const auto problems = check_texts(reference(), texts);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Reference, ChecksFailOnACommandArgumentOrTextLeftOut) {
  const std::string& doc = reference();
  const auto commands = check_commands(doc);
  // With its heading gone, the body of the section falls to the one before it. check_commands
  // looks at names alone, so exactly one problem appears.
  const auto no_ping = added(check_commands(without_lines(doc, "## `ping`")), commands);
  ASSERT_EQ(no_ping.size(), 1u) << joined(no_ping);
  EXPECT_NE(no_ping[0].find("`ping`"), std::string::npos);

  // One letter more than a real command: names must match in full, not by their beginning.
  const auto extra =
      added(check_commands(doc + "\n## `print_tickets`\n\nArguments: none.\n"), commands);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_NE(extra[0].find("print_tickets"), std::string::npos);

  const auto arguments = check_arguments(doc);
  // Removing one row shortens the list of documented keys, and the mismatch is reported once for
  // the command rather than for each row.
  const auto no_logo_width =
      added(check_arguments(without_lines(doc, "| `logoMaxWidthPx` |")), arguments);
  ASSERT_EQ(no_logo_width.size(), 1u) << joined(no_logo_width);
  EXPECT_NE(no_logo_width[0].find("`print_raw`"), std::string::npos);

  std::string port_optional = doc;
  const std::string row = "| `port` | integer 0-65535 | required | network: the printer's";
  // Makes sure the row is still worded this way; replace would throw for a position of npos.
  ASSERT_NE(port_optional.find(row), std::string::npos);
  port_optional.replace(port_optional.find(row), row.size(),
                        "| `port` | integer 0-65535 | optional | network: the printer's");
  // The keys still agree, so the check goes on to the rows and reports the one changed word.
  EXPECT_EQ(added(check_arguments(port_optional), arguments).size(), 1u);

  const auto texts = page_texts();
  const auto no_hint = added(check_texts(without_lines(doc, "Usa 'network' o 'usb'"), texts),
                             check_texts(doc, texts));
  ASSERT_FALSE(no_hint.empty());
  // A problem begins with the file and line of the literal, so the message leads to the code that
  // gives the text.
  EXPECT_NE(no_hint[0].find("print_commands.cpp"), std::string::npos) << joined(no_hint);
}

TEST(Reference, StringLiteralsAreReadAsTheCompilerJoinsThem) {
  const std::string src =
      "#include \"not/a/text.hpp\"\n"
      "// \"in a comment\"\n"
      "auto a = err(\"first \" /* \"no\" */\n"
      "             \"second\");\n"
      "char q = '\"'; auto b = \"tab\\there \\\"quoted\\\" \\\\\";\n"
      "auto c = R\"x(raw \"text\")x\";\n";
  const auto found = string_literals(src);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "first second");
  EXPECT_EQ(found[0].line, 3);
  EXPECT_EQ(found[1].text, "tab\there \"quoted\" \\");
  EXPECT_EQ(found[1].line, 5);
  EXPECT_EQ(found[2].text, "raw \"text\"");
  EXPECT_EQ(found[2].line, 6);
}

TEST(Typings, DeclareEveryProgramCommandWithTheBindersArguments) {
  ASSERT_FALSE(typings().empty());
  const auto problems = check_typings(typings());
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Typings, CheckFailsOnAnArgumentLeftOutOrMadeOptional) {
  const auto before = check_typings(typings());
  // The argument is left out of one command, so the key lists differ for print_ticket alone.
  const auto no_lines = added(check_typings(without_lines(typings(), "      lines: ")), before);
  ASSERT_EQ(no_lines.size(), 1u) << joined(no_lines);
  EXPECT_NE(no_lines[0].find("`print_ticket`"), std::string::npos);

  std::string optional_data = typings();
  const std::string data = "      data: number[];";
  ASSERT_NE(optional_data.find(data), std::string::npos);
  // " | null" is added along with the '?', so the rule for optional types is kept and the
  // difference in the key list is the one problem left.
  optional_data.replace(optional_data.find(data), data.size(), "      data?: number[] | null;");
  EXPECT_EQ(added(check_typings(optional_data), before).size(), 1u);
}

}  // namespace
}  // namespace norvo::commands
