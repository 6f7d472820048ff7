// kxlog init: sets up a working project on the embedded store: the active
// project and its directories in the registry, the directories themselves,
// the registration of the modules, and the project database with the
// logbook's settings at their defaults. What an earlier init (or anyone)
// stored is kept: values are only added, never replaced.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include "commands.h"
#include "config/setting_table.h"
#include "log_server_client.h"
#include "kx/env.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "project_config.h"
#include "project_lookup.h"
#include "seal/key_file.h"
#include "seal/seal_key.h"

namespace kxlog {
namespace {

using kx::reg::Hive;
using kx::reg::Value;

constexpr const char* kSystemKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Common\\System";
constexpr const char* kVersionKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3";
constexpr const char* kActualProject = "Actual Project";
constexpr const char* kDefaultName = "Plant1";

struct Options {
  std::string dir;
  std::string name;
  std::string verificationKey;  // empty: the key is shown, not written
  bool noSeal = false;
};

// A project name becomes a registry key component and a file name.
bool ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Where projects live unless --dir says otherwise: the user's data directory.
std::string DefaultProjectDir(const std::string& name) {
  kx::Env* env = kx::Env::Default();
  std::string base = env->GetEnvVar("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = env->GetEnvVar("HOME");
    if (home.empty()) return "";
    base = home + "/.local/share";
  }
  return base + "/kestrix/projects/" + name;
}

// The key that holds the project's "Path" and "DataPath", as the runtime
// looks it up for the identifier.
std::string ProjectKeyOf(const std::string& identifier) {
  constexpr std::string_view kEnterprise = "Enterprise:703:";
  bool enterprise = identifier.size() >= kEnterprise.size() &&
                    kx::EqualsIgnoreCase(identifier.substr(0, kEnterprise.size()), kEnterprise);
  return std::string(kVersionKey) + (enterprise ? "\\Enterprise" : "") + "\\Projects\\" +
         kxrt::ProjectNameOf(identifier);
}

struct ProjectEntries {
  std::string identifier;
  std::string path;
  std::string dataPath;
};

// Adds what is missing of the project's registry values to tree, and says
// in *lines what it set and what it kept. Another project that is active
// already is an error: init never switches projects.
kx::Status AddProjectValues(kx::reg::Tree& tree, const Options& opt, ProjectEntries* out,
                            std::vector<std::string>* lines) {
  lines->clear();
  auto keepOrSet = [&](kx::reg::Key* key, const char* name, const std::string& wanted,
                       std::string* result) {
    const Value* v = key->FindValue(name);
    if (v && v->GetString(result) && !result->empty()) {
      lines->push_back("kept       " + std::string(name) + " = " + *result);
      return;
    }
    *result = wanted;
    key->SetValue(name, Value::String(wanted));
    lines->push_back("registry   " + std::string(name) + " = " + wanted);
  };
  kx::reg::Key* system = tree.CreateKey(Hive::kLocalMachine, kSystemKey);
  const std::string name = opt.name.empty() ? kDefaultName : opt.name;
  std::string active;
  const Value* v = system->FindValue(kActualProject);
  if (v && v->GetString(&active) && !active.empty() && !opt.name.empty() &&
      !kx::EqualsIgnoreCase(kxrt::ProjectNameOf(active), opt.name)) {
    return kx::Status::InvalidArgument("project " + active +
                                       " is active; init does not switch projects");
  }
  keepOrSet(system, kActualProject, "Standard:703:" + name, &out->identifier);

  std::string dir = opt.dir;
  if (dir.empty()) dir = DefaultProjectDir(kxrt::ProjectNameOf(out->identifier));
  if (dir.empty()) return kx::Status::InvalidArgument("no --dir given and no HOME");
  kx::reg::Key* project = tree.CreateKey(Hive::kLocalMachine, ProjectKeyOf(out->identifier));
  keepOrSet(project, "Path", dir, &out->path);
  keepOrSet(project, "DataPath", out->path + "/Data", &out->dataPath);
  return kx::Status::OK();
}

// The project's registry values in one update of the file, and what it did.
kx::Status StoreRegistryValues(const Options& opt, ProjectEntries* out) {
  kx::reg::Registry registry;
  std::vector<std::string> lines;
  kx::Status s = registry.Update(
      [&](kx::reg::Tree& tree) { return AddProjectValues(tree, opt, out, &lines); });
  for (const std::string& line : lines) std::cout << line << "\n";
  return s;
}

// Directories named by macros are left to whoever expands them.
kx::Status CreateDirectory(const std::string& dir) {
  if (dir.find('<') != std::string::npos) return kx::Status::OK();
  return kx::Env::Default()->CreateDirectories(dir);
}

int StoreDefaultSettings(bool seal) {
  std::string error;
  auto config = ProjectConfig::Open(true, &error);
  if (!config) return Fail(error);
  int written = 0, considered = 0;
  for (const kxls::KnownSetting& k : kxls::KnownSettings()) {
    if (!k.storedByInit) continue;
    ++considered;
    // A new project seals its logbooks unless told not to; the server's own
    // default for a project without the setting stays 0.
    const std::string value = kx::EqualsIgnoreCase(k.key, "Seal") ? (seal ? "1" : "0") : k.initial;
    std::string stored;
    HRESULT hr = config->Read(k.section, k.key, &stored);
    if (hr == S_OK) {
      // Kept rows at their default value are not worth a line.
      if (stored != value) {
        bool secret = std::string_view(k.key) == "DataServerPassword";
        std::cout << "kept       " << k.section << " " << k.key << " = "
                  << (secret ? "********" : stored) << "\n";
      }
      continue;
    }
    if (hr != S_FALSE || (hr = config->Write(k.section, k.key, value)) != S_OK) {
      return Fail("cannot store " + std::string(k.section) + " " + k.key + " (" +
                  HexResult(hr) + ")");
    }
    ++written;
  }
  std::cout << "settings   " << written << " defaults stored, " << considered - written
            << " kept, in " << config->databasePath() << "\n";
  return 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The keys of a new chain: V shown once (and written only where
// --verification-key says: a key file left beside the logbooks is of no use
// against whoever can change them), K(0) in the sealing key file at the
// SealKeyFile setting. A sealing key file that exists already belongs to
// the project's chain and is kept, and with it its verification key.
int MakeSealKeys(const Options& opt, const ProjectEntries& project) {
  std::string error;
  auto config = ProjectConfig::Open(true, &error);
  if (!config) return Fail(error);
  std::string stored;
  if (config->Read("log_server", "Seal", &stored) == S_OK && stored != "1") {
    return 0;  // an existing project that does not seal stays so
  }
  std::string sealPath;
  if (config->Read("log_server", "SealKeyFile", &sealPath) != S_OK || sealPath.empty()) {
    sealPath = project.path + "/seal.key";
  }
  if (Exists(sealPath)) {
    std::cout << "kept       sealing key file " << sealPath << "\n";
    return 0;
  }
  const std::string& verifyPath = opt.verificationKey;
  if (!verifyPath.empty() && Exists(verifyPath)) {
    return Fail("a verification key file exists already at " + verifyPath +
                " but there is no sealing key file at " + sealPath +
                "; give another --verification-key path (the existing key is kept)");
  }
  if (!kxls::seal::SodiumReady()) return Fail("no random source for the verification key");
  const kxls::seal::SecretKey v = kxls::seal::NewVerificationKey();
  kx::Status s;
  if (!verifyPath.empty()) {
    s = kxls::seal::WriteVerificationKeyFile(verifyPath, v);
    if (!s.ok()) return Fail("cannot write the verification key file: " + s.message());
  }
  // The sealing key's epoch 0 follows no seal: its anchor is 32 zero bytes.
  s = kxls::seal::WriteSealingKeyFile(sealPath, 0, kxls::seal::FirstEpochKey(v),
                                      kxls::seal::KeyBytes{});
  if (!s.ok()) return Fail("cannot write the sealing key file: " + s.message());
  std::cout << "sealing    sealing key file " << sealPath << " (epoch 0)\n"
            << "sealing    verification key, shown this once"
            << (verifyPath.empty() ? " and written nowhere" : ", also written to " + verifyPath)
            << ":\n\n  " << kxls::seal::EncodeVerificationKey(v) << "\n";
  if (verifyPath.empty()) {
    std::cout << "Keep this line off this machine (a file of mode 0600, such as a USB key "
                 "or the auditor's own machine): only with it can `kxlog verify --key FILE` "
                 "prove that the logbooks were not changed, and it cannot be made again.\n";
  } else {
    std::cout << "Move " << verifyPath << " off this machine now and keep it safe: only with "
                 "it can `kxlog verify --key` prove that the logbooks were not changed, and it "
                 "cannot be made again. Do not leave it beside the logbooks.\n";
  }
  return 0;
}

// The runtime adds its own tables when it starts on an existing database:
// starting it once here leaves a complete project database.
int StartRuntimeOnce() {
  std::string error;
  return CreateController(&error) ? 0 : Fail(error);
}

int Init(const Options& opt) {
  if (!opt.name.empty() && !ValidName(opt.name)) {
    return Fail("invalid project name '" + opt.name + "'");
  }
  Options o = opt;
  if (!o.dir.empty()) {
    std::error_code ec;
    o.dir = std::filesystem::absolute(o.dir, ec).lexically_normal().string();
    while (o.dir.size() > 1 && o.dir.back() == '/') o.dir.pop_back();
  }
  // The registry file is checked before anything is written to it.
  kx::reg::Tree tree;
  kx::Status s = kx::reg::Registry().Load(&tree);
  if (!s.ok()) return Fail(s.message());

  // The directories first, on the values the registry would get: a project
  // that cannot be made there must not become the active one.
  ProjectEntries project;
  std::vector<std::string> planned;
  s = AddProjectValues(tree, o, &project, &planned);
  if (!s.ok()) return Fail(s.message());
  std::vector<std::pair<std::string, const char*>> dirs = {{project.path, "project directory"},
                                                           {project.dataPath, "project directory"}};
  // The verification key's directory too: the key is written after the
  // registry, and is shown only once.
  if (!opt.noSeal && !opt.verificationKey.empty()) {
    const std::string keyDir = std::filesystem::path(opt.verificationKey).parent_path().string();
    if (!keyDir.empty()) dirs.emplace_back(keyDir, "directory of the verification key");
  }
  for (const auto& [dir, what] : dirs) {
    s = CreateDirectory(dir);
    if (!s.ok()) {
      return Fail(std::string("cannot make the ") + what + " " + dir + ": " + s.message() +
                  "; the registry is unchanged");
    }
  }
  s = StoreRegistryValues(o, &project);
  if (!s.ok()) return Fail(s.message());
  if (int rc = RunRegistration(true); rc != 0) return rc;
  if (!opt.noSeal) {
    if (int rc = MakeSealKeys(opt, project); rc != 0) return rc;
  }
  if (int rc = StoreDefaultSettings(!opt.noSeal); rc != 0) return rc;
  if (int rc = StartRuntimeOnce(); rc != 0) return rc;
  std::cout << "project    " << project.identifier << " in " << project.path << "\n";
  return 0;
}

}  // namespace

void AddInitCommand(CLI::App& app, Runner* runner) {
  auto opt = std::make_shared<Options>();
  CLI::App* init = app.add_subcommand(
      "init", "set up a working project: registry, directories, modules, settings");
  init->add_option("--dir", opt->dir,
                   "project directory (default $XDG_DATA_HOME/kestrix/projects/NAME)");
  init->add_option("--name", opt->name, "project name (default: the active project, else Plant1)");
  init->add_option("--verification-key", opt->verificationKey,
                   "also write the new verification key to this file (never over an "
                   "existing one); without it the key is only shown, once");
  init->add_flag("--no-seal", opt->noSeal,
                 "make no keys and store Seal = 0: the logbooks are not sealed");
  init->callback([runner, opt] { *runner = [opt] { return Init(*opt); }; });
}

}  // namespace kxlog
