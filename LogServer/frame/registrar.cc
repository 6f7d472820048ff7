/*
 * Runs a registrar script in three stages: placeholders are replaced in the raw text, the result
 * is parsed into entries for each hive, and only then are the entries walked to register or
 * unregister keys. Every failure it returns is found before the first Key call, so a malformed
 * script leaves the tree as it was. Each Entry owns its children, which Register and Unregister
 * walk recursively.
 */
#include "frame/registrar.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "kx/utf.h"

namespace kxls {
namespace {

using kx::Status;
using kx::reg::Hive;
using kx::reg::Key;
using kx::reg::Value;
using kx::reg::ValueType;

struct Token {
  enum Kind { kWord, kQuoted, kOpen, kClose, kEquals, kEnd } kind;
  std::string text;
  int line;
};

class Tokenizer {
 public:
  explicit Tokenizer(const std::string& text) : s_(text) {}

  // Skips blanks while counting newlines, then reads one token; at end of input it returns kEnd,
  // and again on every later call.
  Status Next(Token* t) {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
    t->line = line_;
    t->text.clear();
    if (pos_ >= s_.size()) {
      t->kind = Token::kEnd;
      return Status::OK();
    }
    char c = s_[pos_];
    bool blankAfter = pos_ + 1 >= s_.size() || std::isspace(static_cast<unsigned char>(s_[pos_ + 1]));
    // A brace is punctuation only when a blank or the end follows it, so a text like {AB-12} falls
    // through and becomes a word.
    if ((c == '{' || c == '}') && blankAfter) {
      t->kind = c == '{' ? Token::kOpen : Token::kClose;
      ++pos_;
      return Status::OK();
    }
    if (c == '=') {
      t->kind = Token::kEquals;
      ++pos_;
      return Status::OK();
    }
    if (c == '\'') {
      t->kind = Token::kQuoted;
      ++pos_;
      for (;;) {
        // By now line_ has counted the newlines inside the string, so the error names the line
        // where input ran out, not where the quote opened.
        if (pos_ >= s_.size()) return Error("unterminated quoted string");
        char q = s_[pos_++];
        if (q == '\n') ++line_;
        if (q == '\'') {
          // Two quotes in a row stand for one, so 'it''s' gives it's; a single quote ends the
          // string.
          if (pos_ < s_.size() && s_[pos_] == '\'') {
            t->text += '\'';
            ++pos_;
            continue;
          }
          return Status::OK();
        }
        t->text += q;
      }
    }
    // Anything else starts a word running to a blank, '=' or quote, so it holds at least one
    // character and may contain braces.
    t->kind = Token::kWord;
    while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) &&
           s_[pos_] != '=' && s_[pos_] != '\'') {
      t->text += s_[pos_++];
    }
    return Status::OK();
  }

  Status Error(const std::string& what) const {
    return Status::InvalidArgument("registrar script, line " + std::to_string(line_) + ": " +
                                   what);
  }

 private:
  // A reference: the text given to the constructor must outlive the Tokenizer.
  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// One parsed entry of a block.
struct Entry {
  // At most one flag is read, and only from the entry's first word.
  enum Flag { kNone, kNoRemove, kForceRemove, kDelete } flag = kNone;
  bool isValue = false;  // "val": a named value of the enclosing key
  std::string name;
  bool hasValue = false;
  Value value;
  std::vector<std::unique_ptr<Entry>> children;
};

class Parser {
 public:
  explicit Parser(const std::string& text) : tok_(text) {}

  // Reads hive blocks until kEnd; empty input gives no roots, and a hive named twice yields two
  // roots that run in order.
  Status Parse(std::vector<std::pair<Hive, std::vector<std::unique_ptr<Entry>>>>* roots) {
    Status s = Advance();
    while (s.ok() && cur_.kind != Token::kEnd) {
      if (cur_.kind != Token::kWord) return tok_.Error("expected a hive name");
      Hive hive;
      if (!HiveOf(cur_.text, &hive)) return tok_.Error("unknown hive '" + cur_.text + "'");
      s = Advance();
      if (!s.ok()) return s;
      std::vector<std::unique_ptr<Entry>> entries;
      if (cur_.kind != Token::kOpen) return tok_.Error("expected '{' after the hive");
      s = ParseBlock(&entries);
      if (!s.ok()) return s;
      roots->emplace_back(hive, std::move(entries));
    }
    return s;
  }

 private:
  static bool HiveOf(const std::string& w, Hive* hive) {
    if (kx::EqualsIgnoreCase(w, "HKCR") || kx::EqualsIgnoreCase(w, "HKEY_CLASSES_ROOT")) {
      *hive = Hive::kClassesRoot;
    } else if (kx::EqualsIgnoreCase(w, "HKLM") ||
               kx::EqualsIgnoreCase(w, "HKEY_LOCAL_MACHINE")) {
      *hive = Hive::kLocalMachine;
    } else if (kx::EqualsIgnoreCase(w, "HKCU") ||
               kx::EqualsIgnoreCase(w, "HKEY_CURRENT_USER")) {
      *hive = Hive::kCurrentUser;
    } else {
      return false;
    }
    return true;
  }

  Status Advance() { return tok_.Next(&cur_); }

  // REQUIRES: cur_ is the '{' that opens the block.
  Status ParseBlock(std::vector<std::unique_ptr<Entry>>* entries) {
    // A failing entry is dropped and ends the loop, since s is no longer ok.
    Status s = Advance();
    while (s.ok() && cur_.kind != Token::kClose) {
      if (cur_.kind == Token::kEnd) return tok_.Error("missing '}'");
      auto entry = std::make_unique<Entry>();
      s = ParseEntry(entry.get());
      if (s.ok()) entries->push_back(std::move(entry));
    }
    if (!s.ok()) return s;
    return Advance();  // past '}'
  }

  // Reads flag, val, name, '= type value' and block, each optional but the name, and leaves cur_
  // on the token after the entry.
  Status ParseEntry(Entry* e) {
    if (cur_.kind == Token::kWord) {
      if (kx::EqualsIgnoreCase(cur_.text, "NoRemove")) e->flag = Entry::kNoRemove;
      if (kx::EqualsIgnoreCase(cur_.text, "ForceRemove")) e->flag = Entry::kForceRemove;
      if (kx::EqualsIgnoreCase(cur_.text, "Delete")) e->flag = Entry::kDelete;
      if (e->flag != Entry::kNone) {
        Status s = Advance();
        if (!s.ok()) return s;
      }
    }
    if (cur_.kind == Token::kWord && kx::EqualsIgnoreCase(cur_.text, "val")) {
      e->isValue = true;
      Status s = Advance();
      if (!s.ok()) return s;
    }
    if (cur_.kind != Token::kWord && cur_.kind != Token::kQuoted) {
      return tok_.Error("expected a key or value name");
    }
    e->name = cur_.text;
    Status s = Advance();
    if (!s.ok()) return s;
    if (cur_.kind == Token::kEquals) {
      s = Advance();
      if (!s.ok()) return s;
      if (cur_.kind != Token::kWord) return tok_.Error("expected a value type after '='");
      std::string type = cur_.text;
      s = Advance();
      if (!s.ok()) return s;
      if (cur_.kind != Token::kQuoted) return tok_.Error("expected a quoted value");
      if (type == "s" || type == "S") {
        e->value = Value::String(cur_.text);
      } else if (type == "e" || type == "E") {
        e->value = Value::String(cur_.text, ValueType::kExpandSz);
      } else if (type == "d" || type == "D") {
        char* end = nullptr;
        // Base 0 takes decimal, 0x hex and leading-0 octal, so '0x10' gives 16; 'twelve' leaves
        // end on 't' and is rejected.
        unsigned long n = std::strtoul(cur_.text.c_str(), &end, 0);
        if (cur_.text.empty() || *end != '\0' || n > 0xFFFFFFFFul) {
          return tok_.Error("bad number '" + cur_.text + "'");
        }
        e->value = Value::Dword(static_cast<uint32_t>(n));
      } else {
        return tok_.Error("unknown value type '" + type + "'");
      }
      e->hasValue = true;
      s = Advance();
      if (!s.ok()) return s;
    }
    if (cur_.kind == Token::kOpen) {
      if (e->isValue) return tok_.Error("a value cannot have a block");
      return ParseBlock(&e->children);
    }
    return Status::OK();
  }

  Tokenizer tok_;
  Token cur_{Token::kEnd, "", 1};
};

// Runs on the raw script, so a placeholder may stand anywhere, inside quotes or not, and %%
// becomes one percent sign.
Status Substitute(const std::string& script, const Replacements& replacements,
                  std::string* out) {
  out->clear();
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '%') {
      *out += script[i];
      continue;
    }
    size_t end = script.find('%', i + 1);
    // A '%' with no partner fails the whole script, including one inside a quoted value.
    if (end == std::string::npos) return Status::InvalidArgument("registrar script: lone '%'");
    std::string name = script.substr(i + 1, end - i - 1);
    if (name.empty()) {
      *out += '%';
    } else {
      const std::string* value = nullptr;
      // The loop does not stop at a match, so a name given twice takes its last value.
      for (const auto& [n, v] : replacements) {
        if (n == name) value = &v;
      }
      if (!value) return Status::InvalidArgument("registrar script: no value for %" + name + "%");
      // Quotes are doubled so that a value can never end the quoted string it
      // stands in.
      for (char c : *value) {
        *out += c;
        if (c == '\'') *out += '\'';
      }
    }
    i = end;
  }
  return Status::OK();
}

// A val entry with neither Delete nor a value does nothing; keys are created, then filled from
// their children.
void Register(Key* key, const std::vector<std::unique_ptr<Entry>>& entries) {
  for (const auto& e : entries) {
    if (e->isValue) {
      if (e->flag == Entry::kDelete) {
        key->DeleteValue(e->name);
      } else if (e->hasValue) {
        key->SetValue(e->name, e->value);
      }
      continue;
    }
    if (e->flag == Entry::kDelete) {
      key->DeleteSubkey(e->name);
      continue;
    }
    // ForceRemove drops the old subkey with all under it first, so keys left from an earlier
    // registration do not survive.
    if (e->flag == Entry::kForceRemove) key->DeleteSubkey(e->name);
    Key* sub = key->CreateSubkey(e->name);
    if (e->hasValue) sub->SetValue("", e->value);
    Register(sub, e->children);
  }
}

// Deletes every value and key entry by name unless it is NoRemove; a NoRemove key stays and only
// its children are unregistered, while Delete and ForceRemove act like no flag.
void Unregister(Key* key, const std::vector<std::unique_ptr<Entry>>& entries) {
  for (const auto& e : entries) {
    if (e->isValue) {
      if (e->flag != Entry::kNoRemove) key->DeleteValue(e->name);
      continue;
    }
    if (e->flag == Entry::kNoRemove) {
      // A NoRemove key that does not exist is skipped with its children.
      if (Key* sub = key->FindSubkey(e->name)) Unregister(sub, e->children);
      continue;
    }
    key->DeleteSubkey(e->name);
  }
}

}  // namespace

Status RunRegistrarScript(const std::string& script, const Replacements& replacements,
                          bool registering, kx::reg::Tree* tree) {
  std::string text;
  Status s = Substitute(script, replacements, &text);
  if (!s.ok()) return s;
  std::vector<std::pair<Hive, std::vector<std::unique_ptr<Entry>>>> roots;
  s = Parser(text).Parse(&roots);
  if (!s.ok()) return s;
  for (const auto& [hive, entries] : roots) {
    if (registering) {
      Register(tree->Root(hive), entries);
    } else {
      Unregister(tree->Root(hive), entries);
    }
  }
  return Status::OK();
}

}  // namespace kxls
