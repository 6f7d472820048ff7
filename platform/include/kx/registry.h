// The file-backed registry. One text file in the registry-export format holds
// HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT and HKEY_CURRENT_USER; its location is
// $KX_REGISTRY, else $XDG_CONFIG_HOME/kestrix/registry.reg, else
// ~/.config/kestrix/registry.reg. A missing file is an empty registry.
//
// Every read loads the file afresh (it is small, and another process may
// have changed it). Every write takes an exclusive lock on "<file>.lock",
// loads the file, applies the change, and replaces the file atomically, so
// concurrent writers in several processes never lose each other's changes.
// A file that does not parse is never written: the write fails with the
// parse error, which names the file and the line. A change that would leave
// a file that does not parse (a name with a line break) fails the same way,
// with InvalidArgument, and nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kx/status.h"

namespace kx::reg {

enum class Hive { kLocalMachine, kClassesRoot, kCurrentUser };

// Value types keep their numbers.
enum class ValueType : uint32_t { kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4 };

// A value as stored: its type and its raw bytes, as the platform's registry
// keeps them. Strings are UTF-16LE with a terminating zero code unit; a DWORD
// is 4 little-endian bytes. Raw bytes are kept so that a reader can tell a
// well-formed string from one without terminator or of odd length.
struct Value {
  ValueType type = ValueType::kNone;
  std::vector<uint8_t> data;

  static Value String(const std::string& utf8, ValueType type = ValueType::kSz);
  static Value Dword(uint32_t v);

  // The text of a well-formed kSz / kExpandSz value (terminated, even length).
  bool GetString(std::string* utf8) const;
  // The number of a well-formed kDword value (exactly 4 bytes).
  bool GetDword(uint32_t* v) const;
};

// One key: its values by name ("" is the default value) and its subkeys, both
// compared case-insensitively but stored with the spelling first written.
class Key {
 public:
  // Each map is keyed by the lower-cased name and keeps the original spelling.
  struct NamedValue {
    std::string name;
    Value value;
  };
  struct NamedKey {
    std::string name;
    std::unique_ptr<Key> key;
  };

  const Value* FindValue(const std::string& name) const;
  void SetValue(const std::string& name, Value value);
  bool DeleteValue(const std::string& name);

  Key* FindSubkey(const std::string& name);
  const Key* FindSubkey(const std::string& name) const;
  // Creates the subkey if missing; returns it either way.
  Key* CreateSubkey(const std::string& name);
  bool DeleteSubkey(const std::string& name);  // with everything under it

  // Names in the order they were first created.
  std::vector<std::string> ValueNames() const;
  std::vector<std::string> SubkeyNames() const;
  bool Empty() const { return values_.empty() && subkeys_.empty(); }

 private:
  std::vector<NamedValue> values_;
  std::vector<NamedKey> subkeys_;
};

// The whole registry in memory. Paths are backslash-separated below the hive
// ("SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0"); an empty path is the hive's root.
class Tree {
 public:
  Tree();
  Key* Root(Hive hive);
  const Key* Root(Hive hive) const;
  Key* FindKey(Hive hive, const std::string& path);
  const Key* FindKey(Hive hive, const std::string& path) const;
  Key* CreateKey(Hive hive, const std::string& path);
  // Deletes the last component of path with everything under it.
  bool DeleteKey(Hive hive, const std::string& path);

  // Parses the export text; errors name origin and the 1-based line.
  static Status Parse(const std::string& text, const std::string& origin, Tree* out);
  // Writes the export text: "Windows Registry Editor Version 5.00", then one
  // section per key that has values or no subkeys, UTF-8.
  std::string Serialize() const;
  // InvalidArgument when a key or value name holds a line break (CR or LF):
  // written out, such a name would end its line and leave a file that no
  // longer parses. Registry::Update checks this before it writes.
  Status CheckWritable() const;

 private:
  Key hklm_, hkcr_, hkcu_;
};

// Access to the registry file.
class Registry {
 public:
  // The registry at the default location (see above).
  static std::string DefaultPath();
  explicit Registry(std::string path = DefaultPath());

  const std::string& path() const { return path_; }

  // Loads the current content (an empty tree if the file does not exist).
  Status Load(Tree* tree) const;

  // Runs change on the current content under the file lock and writes the
  // result atomically. If change returns an error nothing is written.
  Status Update(const std::function<Status(Tree&)>& change);

  // Single operations; each is one Load or one Update.
  Status GetValue(Hive hive, const std::string& key, const std::string& name, Value* out) const;
  Status GetString(Hive hive, const std::string& key, const std::string& name,
                   std::string* out) const;
  Status SetValue(Hive hive, const std::string& key, const std::string& name, const Value& v);
  Status SetString(Hive hive, const std::string& key, const std::string& name,
                   const std::string& utf8);
  Status DeleteValue(Hive hive, const std::string& key, const std::string& name);
  Status DeleteKey(Hive hive, const std::string& key);
  bool KeyExists(Hive hive, const std::string& key) const;

 private:
  std::string path_;
};

}  // namespace kx::reg
