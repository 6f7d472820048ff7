// The registry in memory (values, keys, hives) and its file: where it lives,
// how it is read, and how a change is applied under the file lock. The text
// format itself lives in registry_format.cc.
#include "kx/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "kx/env.h"
#include "kx/utf.h"

namespace kx::reg {

// ---------------------------------------------------------------- Value

Value Value::String(const std::string& utf8, ValueType type) {
  Value v;
  v.type = type;
  std::u16string text = Utf8ToUtf16(utf8);
  v.data.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    v.data.push_back(static_cast<uint8_t>(c & 0xff));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

Value Value::Dword(uint32_t n) {
  Value v;
  v.type = ValueType::kDword;
  for (int i = 0; i < 4; i++) v.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return v;
}

bool Value::GetString(std::string* utf8) const {
  if (type != ValueType::kSz && type != ValueType::kExpandSz) return false;
  // A string without its terminating zero, or cut in the middle of a code
  // unit, is what a careless writer leaves behind; callers must not trust it.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  *utf8 = Utf16ToUtf8(text);
  return true;
}

bool Value::GetDword(uint32_t* v) const {
  if (type != ValueType::kDword || data.size() != 4) return false;
  *v = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
       static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

// ---------------------------------------------------------------- Key
// Keys hold a handful of entries, so a linear scan beats any index and keeps
// the insertion order for free.

const Value* Key::FindValue(const std::string& name) const {
  for (const NamedValue& v : values_) {
    if (EqualsIgnoreCase(v.name, name)) return &v.value;
  }
  return nullptr;
}

void Key::SetValue(const std::string& name, Value value) {
  for (NamedValue& v : values_) {
    if (EqualsIgnoreCase(v.name, name)) {
      v.value = std::move(value);  // the first spelling stays
      return;
    }
  }
  values_.push_back({name, std::move(value)});
}

bool Key::DeleteValue(const std::string& name) {
  auto it = std::find_if(values_.begin(), values_.end(),
                         [&](const NamedValue& v) { return EqualsIgnoreCase(v.name, name); });
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

Key* Key::FindSubkey(const std::string& name) {
  for (NamedKey& k : subkeys_) {
    if (EqualsIgnoreCase(k.name, name)) return k.key.get();
  }
  return nullptr;
}

const Key* Key::FindSubkey(const std::string& name) const {
  return const_cast<Key*>(this)->FindSubkey(name);
}

Key* Key::CreateSubkey(const std::string& name) {
  if (Key* k = FindSubkey(name)) return k;
  subkeys_.push_back({name, std::make_unique<Key>()});
  return subkeys_.back().key.get();
}

bool Key::DeleteSubkey(const std::string& name) {
  auto it = std::find_if(subkeys_.begin(), subkeys_.end(),
                         [&](const NamedKey& k) { return EqualsIgnoreCase(k.name, name); });
  if (it == subkeys_.end()) return false;
  subkeys_.erase(it);
  return true;
}

std::vector<std::string> Key::ValueNames() const {
  std::vector<std::string> names;
  names.reserve(values_.size());
  for (const NamedValue& v : values_) names.push_back(v.name);
  return names;
}

std::vector<std::string> Key::SubkeyNames() const {
  std::vector<std::string> names;
  names.reserve(subkeys_.size());
  for (const NamedKey& k : subkeys_) names.push_back(k.name);
  return names;
}

// ---------------------------------------------------------------- Tree

namespace {

// Splits a key path into its components. Empty components are dropped, so
// that "\\A\\\\B\\" is "A\\B": hand-edited files and string concatenation
// produce such paths, and no key can have an empty name.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

Tree::Tree() = default;

Key* Tree::Root(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return &hklm_;
    case Hive::kClassesRoot:
      return &hkcr_;
    case Hive::kCurrentUser:
      return &hkcu_;
  }
  return nullptr;
}

const Key* Tree::Root(Hive hive) const { return const_cast<Tree*>(this)->Root(hive); }

Key* Tree::FindKey(Hive hive, const std::string& path) {
  Key* key = Root(hive);
  for (const std::string& part : SplitPath(path)) {
    if (!key) break;
    key = key->FindSubkey(part);
  }
  return key;
}

const Key* Tree::FindKey(Hive hive, const std::string& path) const {
  return const_cast<Tree*>(this)->FindKey(hive, path);
}

Key* Tree::CreateKey(Hive hive, const std::string& path) {
  Key* key = Root(hive);
  for (const std::string& part : SplitPath(path)) key = key->CreateSubkey(part);
  return key;
}

bool Tree::DeleteKey(Hive hive, const std::string& path) {
  std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) return false;  // a hive itself cannot be deleted
  Key* parent = Root(hive);
  for (size_t i = 0; i + 1 < parts.size() && parent; i++) parent = parent->FindSubkey(parts[i]);
  return parent && parent->DeleteSubkey(parts.back());
}

// ---------------------------------------------------------------- Registry

std::string Registry::DefaultPath() {
  Env* env = Env::Default();
  std::string path = env->GetEnvVar("KX_REGISTRY");
  if (!path.empty()) return path;
  std::string config = env->GetEnvVar("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = env->GetEnvVar("HOME");
    if (home.empty()) {
      // Services started without a login environment still have an account.
      passwd pw;
      passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = pw.pw_dir;
    }
    config = home + "/.config";
  }
  return config + "/kestrix/registry.reg";
}

Registry::Registry(std::string path) : path_(std::move(path)) {}

Status Registry::Load(Tree* tree) const {
  Env* env = Env::Default();
  std::string text;
  Status s = env->ReadFile(path_, &text);
  if (!s.ok()) {
    if (s.IsNotFound() || !env->FileExists(path_)) {
      *tree = Tree();
      return Status::OK();
    }
    return s;
  }
  // An empty file is what a crash between creating and writing it, or a
  // plain `touch`, leaves behind: it holds nothing, like a missing file.
  if (text.empty()) {
    *tree = Tree();
    return Status::OK();
  }
  Tree parsed;
  s = Tree::Parse(text, path_, &parsed);
  if (!s.ok()) return s;
  *tree = std::move(parsed);
  return Status::OK();
}

Status Registry::Update(const std::function<Status(Tree&)>& change) {
  Env* env = Env::Default();
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status s = env->CreateDirectories(path_.substr(0, slash));
    if (!s.ok()) return s;
  }
  // The lock lives in its own file because the registry file itself is
  // replaced by rename on every write, and a lock on a replaced inode would
  // protect nothing.
  int handle = -1;
  Status s = env->LockFile(path_ + ".lock", &handle);
  if (!s.ok()) return s;
  Tree tree;
  s = Load(&tree);
  if (s.ok()) s = change(tree);
  if (s.ok()) s = tree.CheckWritable();
  if (s.ok()) s = env->WriteFileAtomic(path_, tree.Serialize());
  env->UnlockFile(handle);
  return s;
}

Status Registry::GetValue(Hive hive, const std::string& key, const std::string& name,
                          Value* out) const {
  Tree tree;
  Status s = Load(&tree);
  if (!s.ok()) return s;
  const Key* k = tree.FindKey(hive, key);
  if (!k) return Status::NotFound("registry key " + key);
  const Value* v = k->FindValue(name);
  if (!v) return Status::NotFound("registry value " + key + "\\" + (name.empty() ? "@" : name));
  *out = *v;
  return Status::OK();
}

Status Registry::GetString(Hive hive, const std::string& key, const std::string& name,
                           std::string* out) const {
  Value v;
  Status s = GetValue(hive, key, name, &v);
  if (!s.ok()) return s;
  if (!v.GetString(out)) {
    return Status::InvalidArgument("registry value " + key + "\\" + (name.empty() ? "@" : name) +
                                   " is not a string");
  }
  return Status::OK();
}

Status Registry::SetValue(Hive hive, const std::string& key, const std::string& name,
                          const Value& v) {
  return Update([&](Tree& tree) {
    tree.CreateKey(hive, key)->SetValue(name, v);
    return Status::OK();
  });
}

Status Registry::SetString(Hive hive, const std::string& key, const std::string& name,
                           const std::string& utf8) {
  return SetValue(hive, key, name, Value::String(utf8));
}

Status Registry::DeleteValue(Hive hive, const std::string& key, const std::string& name) {
  return Update([&](Tree& tree) {
    Key* k = tree.FindKey(hive, key);
    if (!k || !k->DeleteValue(name)) {
      return Status::NotFound("registry value " + key + "\\" + (name.empty() ? "@" : name));
    }
    return Status::OK();
  });
}

Status Registry::DeleteKey(Hive hive, const std::string& key) {
  return Update([&](Tree& tree) {
    if (!tree.DeleteKey(hive, key)) return Status::NotFound("registry key " + key);
    return Status::OK();
  });
}

bool Registry::KeyExists(Hive hive, const std::string& key) const {
  Tree tree;
  return Load(&tree).ok() && tree.FindKey(hive, key) != nullptr;
}

}  // namespace kx::reg
