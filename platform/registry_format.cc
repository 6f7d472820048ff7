// The registry-export text format: reading it (Tree::Parse) and writing it
// (Tree::Serialize). The file is meant to be read and edited by an
// administrator, so the reader tolerates what hand editing produces (CRLF, a
// BOM, comments, abbreviated hive names, stray backslashes in paths) and
// rejects everything else with the file and line; the writer emits text the
// reader turns back into the identical tree.
#include <cstdio>
#include <string_view>

#include "kx/registry.h"
#include "kx/utf.h"

namespace kx::reg {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

struct HiveName {
  Hive hive;
  std::string_view full;
  std::string_view abbreviation;
};
constexpr HiveName kHives[] = {
    {Hive::kLocalMachine, "HKEY_LOCAL_MACHINE", "HKLM"},
    {Hive::kClassesRoot, "HKEY_CLASSES_ROOT", "HKCR"},
    {Hive::kCurrentUser, "HKEY_CURRENT_USER", "HKCU"},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ConsumePrefix(std::string_view* s, std::string_view prefix) {
  if (s->size() < prefix.size() || !EqualsIgnoreCase(s->substr(0, prefix.size()), prefix)) {
    return false;
  }
  s->remove_prefix(prefix.size());
  return true;
}

class Parser {
 public:
  Parser(const std::string& text, const std::string& origin, Tree* tree)
      : text_(text), origin_(origin), tree_(tree) {}

  Status Run() {
    std::string_view text = text_;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    SplitLines(text);

    bool header_seen = false;
    for (next_ = 0; next_ < lines_.size();) {
      size_t index = next_++;
      line_number_ = index + 1;
      std::string_view line = Trim(lines_[index]);
      if (line.empty()) continue;
      if (!header_seen) {
        if (line != kHeader) return Error("expected \"" + std::string(kHeader) + "\"");
        header_seen = true;
        continue;
      }
      Status s;
      if (line.front() == ';') continue;
      if (line.front() == '[') {
        s = ParseSection(line);
      } else if (line.front() == '"' || line.front() == '@') {
        s = ParseValue(line);
      } else {
        s = Error("unexpected text; expected a [key], a value or a ; comment");
      }
      if (!s.ok()) return s;
    }
    if (!header_seen) {
      line_number_ = lines_.empty() ? 1 : lines_.size();
      return Error("missing \"" + std::string(kHeader) + "\"");
    }
    return Status::OK();
  }

 private:
  void SplitLines(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  Status Error(const std::string& what) const {
    return Status::Corruption(origin_ + ":" + std::to_string(line_number_) + ": " + what);
  }

  Status ParseSection(std::string_view line) {
    if (line.back() != ']') return Error("key name without closing ]");
    std::string_view path = line.substr(1, line.size() - 2);
    bool remove = !path.empty() && path.front() == '-';
    if (remove) path.remove_prefix(1);
    std::string_view hive_name = path.substr(0, path.find('\\'));
    const HiveName* hive = nullptr;
    for (const HiveName& h : kHives) {
      if (EqualsIgnoreCase(hive_name, h.full) || EqualsIgnoreCase(hive_name, h.abbreviation)) {
        hive = &h;
      }
    }
    if (!hive) return Error("unknown root key \"" + std::string(hive_name) + "\"");
    std::string rest(path.substr(hive_name.size()));
    current_ = nullptr;
    if (remove) {
      if (!tree_->DeleteKey(hive->hive, rest)) {
        // Deleting an absent key is no error: the file says "this key must
        // not exist", and it does not. A hive itself is emptied.
        if (rest.find_first_not_of('\\') == std::string::npos) *tree_->Root(hive->hive) = Key();
      }
      return Status::OK();
    }
    current_ = tree_->CreateKey(hive->hive, rest);
    return Status::OK();
  }

  // A quoted name or string with \\ and \" escapes; *s starts at the quote.
  Status ParseQuoted(std::string_view* s, std::string* out) {
    s->remove_prefix(1);
    out->clear();
    while (!s->empty()) {
      char c = s->front();
      s->remove_prefix(1);
      if (c == '"') return Status::OK();
      if (c == '\\') {
        if (s->empty() || (s->front() != '\\' && s->front() != '"')) {
          return Error("bad escape in quoted text; only \\\\ and \\\" are allowed");
        }
        c = s->front();
        s->remove_prefix(1);
      }
      out->push_back(c);
    }
    return Error("quoted text without closing quote");
  }

  Status ParseValue(std::string_view line) {
    std::string name;
    if (line.front() == '@') {
      line.remove_prefix(1);
    } else {
      Status s = ParseQuoted(&line, &name);
      if (!s.ok()) return s;
    }
    line = Trim(line);
    if (line.empty() || line.front() != '=') return Error("expected = after the value name");
    line = Trim(line.substr(1));
    if (!current_) return Error("value outside a key section");

    if (line == "-") {
      current_->DeleteValue(name);
      return Status::OK();
    }
    if (!line.empty() && line.front() == '"') {
      std::string text;
      Status s = ParseQuoted(&line, &text);
      if (!s.ok()) return s;
      if (!Trim(line).empty()) return Error("unexpected text after the quoted value");
      current_->SetValue(name, Value::String(text));
      return Status::OK();
    }
    if (ConsumePrefix(&line, "dword:")) {
      uint32_t n = 0;
      if (line.size() != 8) return Error("dword: needs exactly 8 hex digits");
      for (char c : line) {
        int d = HexDigit(c);
        if (d < 0) return Error("dword: needs exactly 8 hex digits");
        n = n << 4 | static_cast<uint32_t>(d);
      }
      current_->SetValue(name, Value::Dword(n));
      return Status::OK();
    }
    if (ConsumePrefix(&line, "hex")) return ParseHex(line, name);
    return Error("unknown value data; expected \"text\", dword:, hex: or -");
  }

  // "hex:" or "hex(N):" followed by comma-separated bytes; a list may go on
  // over several lines, each but the last ending in a backslash.
  Status ParseHex(std::string_view line, const std::string& name) {
    uint32_t type = static_cast<uint32_t>(ValueType::kBinary);
    if (!line.empty() && line.front() == '(') {
      size_t close = line.find(')');
      if (close == std::string_view::npos || close == 1 || close > 9) {
        return Error("bad value type in hex(N):");
      }
      type = 0;
      for (char c : line.substr(1, close - 1)) {
        int d = HexDigit(c);
        if (d < 0) return Error("bad value type in hex(N):");
        type = type << 4 | static_cast<uint32_t>(d);
      }
      line.remove_prefix(close + 1);
    }
    if (line.empty() || line.front() != ':') return Error("expected : after hex");
    line.remove_prefix(1);

    size_t first_line = line_number_;
    std::string list(line);
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      if (next_ >= lines_.size()) return Error("hex list continues past the end of the file");
      line_number_ = ++next_;
      list += Trim(lines_[next_ - 1]);
    }

    Value value;
    value.type = static_cast<ValueType>(type);
    std::string_view rest = Trim(list);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view byte = Trim(rest.substr(0, comma));
      if (byte.size() != 2 || HexDigit(byte[0]) < 0 || HexDigit(byte[1]) < 0) {
        line_number_ = first_line;
        return Error("bad byte \"" + std::string(byte) + "\" in hex list");
      }
      value.data.push_back(static_cast<uint8_t>(HexDigit(byte[0]) << 4 | HexDigit(byte[1])));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      if (Trim(rest).empty()) {
        line_number_ = first_line;
        return Error("hex list ends with a comma");
      }
    }
    current_->SetValue(name, std::move(value));
    return Status::OK();
  }

  const std::string& text_;
  const std::string& origin_;
  Tree* tree_;
  std::vector<std::string_view> lines_;
  size_t next_ = 0;
  size_t line_number_ = 0;
  Key* current_ = nullptr;
};

// ---------------------------------------------------------------- writing

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A REG_SZ is written as quoted text only if reading that text back gives the
// same bytes: no embedded or missing terminator, no unpaired surrogate, and
// no line break, which would end the line.
bool WritableAsText(const Value& v, std::string* text) {
  if (!v.GetString(text)) return false;
  if (text->find_first_of("\r\n") != std::string::npos) return false;
  return Value::String(*text).data == v.data;
}

// Hex lists wrap before this column, with a backslash continuation and a
// two-space indent, as exported files do.
constexpr size_t kHexWidth = 76;

void WriteHex(std::string prefix, const std::vector<uint8_t>& data, std::string* out) {
  std::string line = std::move(prefix);
  bool bytes_on_line = false;
  char piece[4];
  for (size_t i = 0; i < data.size(); i++) {
    bool last = i + 1 == data.size();
    std::snprintf(piece, sizeof piece, last ? "%02x" : "%02x,", data[i]);
    if (bytes_on_line && line.size() + 3 > kHexWidth) {
      *out += line;
      *out += "\\\n";
      line = "  ";
      bytes_on_line = false;
    }
    line += piece;
    bytes_on_line = true;
  }
  *out += line;
  *out += '\n';
}

void WriteValue(const std::string& name, const Value& v, std::string* out) {
  std::string prefix = (name.empty() ? std::string("@") : Quote(name)) + "=";
  uint32_t type = static_cast<uint32_t>(v.type);
  std::string text;
  uint32_t n = 0;
  if (v.type == ValueType::kSz && WritableAsText(v, &text)) {
    *out += prefix + Quote(text) + "\n";
  } else if (v.GetDword(&n)) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", n);
    *out += prefix + "dword:" + digits + "\n";
  } else if (v.type == ValueType::kBinary) {
    WriteHex(prefix + "hex:", v.data, out);
  } else {
    char tag[16];
    std::snprintf(tag, sizeof tag, "hex(%x):", type);
    WriteHex(prefix + tag, v.data, out);
  }
}

void WriteKey(const std::string& path, const Key& key, bool is_root, std::string* out) {
  std::vector<std::string> values = key.ValueNames();
  std::vector<std::string> subkeys = key.SubkeyNames();
  // A key with no values still gets a section when nothing below it would
  // create it again on reading. A hive root always exists.
  if (!values.empty() || (subkeys.empty() && !is_root)) {
    *out += "[" + path + "]\n";
    for (const std::string& name : values) WriteValue(name, *key.FindValue(name), out);
    *out += "\n";
  }
  for (const std::string& name : subkeys) {
    WriteKey(path + "\\" + name, *key.FindSubkey(name), false, out);
  }
}

bool HasLineBreak(const std::string& name) {
  return name.find_first_of("\r\n") != std::string::npos;
}

// name for an error message, its line breaks spelled out so that the message
// stays one line.
std::string Shown(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The first key or value name below key (at path) that the format cannot
// hold, as an error naming where it is.
Status CheckNames(const std::string& path, const Key& key) {
  for (const std::string& name : key.ValueNames()) {
    if (HasLineBreak(name)) {
      return Status::InvalidArgument("registry value name " + Shown(name) + " in " + path +
                                     " contains a line break");
    }
  }
  for (const std::string& name : key.SubkeyNames()) {
    if (HasLineBreak(name)) {
      return Status::InvalidArgument("registry key name " + Shown(name) + " in " + path +
                                     " contains a line break");
    }
    Status s = CheckNames(path + "\\" + name, *key.FindSubkey(name));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Status Tree::CheckWritable() const {
  for (const HiveName& h : kHives) {
    Status s = CheckNames(std::string(h.full), *Root(h.hive));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status Tree::Parse(const std::string& text, const std::string& origin, Tree* out) {
  Tree tree;
  Status s = Parser(text, origin, &tree).Run();
  if (s.ok()) *out = std::move(tree);
  return s;
}

std::string Tree::Serialize() const {
  std::string out(kHeader);
  out += "\n\n";
  for (const HiveName& h : kHives) WriteKey(std::string(h.full), *Root(h.hive), true, &out);
  return out;
}

}  // namespace kx::reg
