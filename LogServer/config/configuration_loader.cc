// The logbook's configuration at initialisation: every setting read once
// from the project's configuration, the paths and names derived from them,
// and the kernel variables they name.
#include "config/configuration_loader.h"

#include "config/configuration_rules.h"
#include "format/date_time.h"
#include "format/filename_template.h"
#include "config/logbook_settings.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "product/path_expansion.h"
#include "product/project_registry.h"
#include "runtime/controller_link.h"
#include "runtime/reporting.h"
#include "runtime/kernel_link.h"

namespace kxls {

// Shared with the rest of the server as a whole number of seconds, and starts at 20. ReadSettings
// overwrites it only with a positive value from a server-store configuration. Tests put 20 back
// because the value outlives each server object.
std::atomic<int32_t> ConnectionTimeoutSeconds{20};

namespace {

// Reported at level 5 in two cases: when the access component can't be created, and when a read
// stops on a value that doesn't convert. A bad setting therefore shows in the log as the
// configurator being unreachable.
constexpr uint32_t MSG_NO_CONFIGURATOR = 0xE073007C;
constexpr uint32_t MSG_NO_TCFGSYSTEM = 0xE073007A;
constexpr uint32_t MSG_TRIGGER_NOT_GIVEN = 0xE073007D;
constexpr uint32_t MSG_TRIGGER_UNKNOWN = 0xE073007E;

// Stays null outside tests. When set, every Read call appends what it asked for before anything
// can fail.
std::atomic<std::vector<SettingRead>*> g_observedReads{nullptr};

// Reads typed values through the configuration access component. The first
// value that does not convert to the wanted type stops the reading: every
// later read then fails at once, and what it would have set keeps its
// default.
class ConfigReader {
 public:
  // The access pointer is not owned here. The caller keeps it and the open handle alive until
  // reading is finished.
  ConfigReader(IKXConfigAccess* access, LONG handle) : access_(access), handle_(handle) {}

  bool stopped() const { return stopped_; }

  // Reads a text setting and cuts it to width characters. The default goes to the component as a
  // BSTR, which is freed again before the result is looked at.
  bool String(const char16_t* section, const char16_t* key, const std::u16string& def,
              size_t width, std::u16string* out) {
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_BSTR;
    // The length is passed explicitly, so the whole default is copied even when it is empty.
    d.bstrVal = SysAllocStringLen(def.data(), static_cast<uint32_t>(def.size()));
    VARIANT v;
    bool ok = Read(section, key, d, VT_BSTR, &v);
    // The default is needed only during ReadValue, so it is released here whether or not the read
    // worked.
    VariantClear(&d);
    if (!ok) return false;
    *out = CutToWidth(std::u16string(kx::AsView(v.bstrVal)), width);
    VariantClear(&v);
    return true;
  }

  // The default travels as VT_I4. If the stored text is not a number, such as "weekly",
  // VariantChangeType fails and reading stops.
  bool Number(const char16_t* section, const char16_t* key, int32_t def, int32_t* out) {
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_I4;
    d.lVal = def;
    VARIANT v;
    if (!Read(section, key, d, VT_I4, &v)) return false;
    *out = v.lVal;
    return true;
  }

  // Booleans travel as 16-bit integers; any value but 0 is true.
  bool Boolean(const char16_t* section, const char16_t* key, int16_t def, bool* out) {
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_I2;
    d.iVal = def;
    VARIANT v;
    if (!Read(section, key, d, VT_I2, &v)) return false;
    *out = v.iVal != 0;
    return true;
  }

 private:
  // The result code of ReadValue is not looked at; what it leaves is
  // converted here, an empty VARIANT giving 0 or the empty text.
  bool Read(const char16_t* section, const char16_t* key, const VARIANT& def, VARTYPE vt,
            VARIANT* out) {
    // out is set to empty first, so callers never see an uninitialised VARIANT, even on the early
    // returns.
    VariantInit(out);
    // The attempt is recorded even when the reader has already stopped or has no component. The
    // kind comes from the requested VARTYPE, and the default is recorded as text.
    if (std::vector<SettingRead>* seen = g_observedReads.load()) {
      seen->push_back({kx::Utf16ToUtf8(section), kx::Utf16ToUtf8(key),
                       vt == VT_BSTR ? SettingKind::kText
                       : vt == VT_I4 ? SettingKind::kNumber
                                     : SettingKind::kBoolean,
                       vt == VT_BSTR ? kx::Utf16ToUtf8(kx::AsView(def.bstrVal))
                       : vt == VT_I4 ? std::to_string(def.lVal)
                                     : std::to_string(def.iVal)});
    }
    // After the first failure, every later read fails here without touching the component or
    // reporting again.
    if (stopped_) return false;
    if (!access_) return Stop();
    kx::BStr s(kx::AsView(section)), k(kx::AsView(key));
    VARIANT raw;
    VariantInit(&raw);
    access_->ReadValue(handle_, s.get(), k.get(), def, &raw);
    // Whatever ReadValue left, including an empty VARIANT, is converted to the requested type. A
    // failed or mismatched conversion counts as a stop.
    HRESULT hr = VariantChangeType(out, &raw, 0, vt);
    VariantClear(&raw);
    if (FAILED(hr) || out->vt != vt) {
      VariantClear(out);
      return Stop();
    }
    return true;
  }

  // Always returns false, so a failing read can simply end with return Stop().
  bool Stop() {
    stopped_ = true;
    ReportMessage(5, MSG_NO_CONFIGURATOR);
    return false;
  }

  IKXConfigAccess* access_;
  LONG handle_;
  bool stopped_ = false;
};

// Settings 1 to 32, in their order; false when reading stopped. Everything
// read before the stop is kept.
bool ReadSettings(ConfigReader& r, LogbookSettings& s) {
  const char16_t* kLog = u"log_server";
  // The LogPath default is the project directory. ReadLogbookConfiguration reads that directory
  // before creating the reader, and this order is required.
  if (!r.String(kLog, u"LogPath", s.ProjectDirectory, kWidthPath, &s.LogPath)) return false;
  if (!r.Boolean(kLog, u"FastSave", 0, &s.FastSave)) return false;
  if (!r.Boolean(kLog, u"FlushFileBuffers", 0, &s.FlushFileBuffers)) return false;
  if (!r.Boolean(kLog, u"SaveUsers", -1, &s.SaveUsers)) return false;
  if (!r.Number(kLog, u"PageEvent", 0, &s.PageEvent)) return false;
  if (!r.String(kLog, u"SystemUserText", u"", kWidthName, &s.SystemUserText)) return false;
  // The interval is read only in interval mode. For example, "1.2:3:4" parses to 86400 + 7200 +
  // 180 + 4 = 93784. A result of 0 or less, as with the default "0.0:0:0", turns paging off
  // (kNever).
  if (s.PageEvent == static_cast<int32_t>(PageMode::kInterval)) {
    std::u16string interval;
    if (!r.String(kLog, u"PageEventInterval", u"0.0:0:0", 100, &interval)) return false;
    s.PageEventInterval = ParsePageEventInterval(interval);
    if (s.PageEventInterval <= 0) s.PageEvent = static_cast<int32_t>(PageMode::kNever);
  }
  // This check comes after the interval check, and kNever is not kOnTrigger, so a downgraded
  // interval mode never reads Trigger.
  if (s.PageEvent == static_cast<int32_t>(PageMode::kOnTrigger)) {
    if (!r.String(kLog, u"Trigger", u"", kWidthFileName, &s.TriggerName)) return false;
  }
  if (!r.String(kLog, u"FileName", u"", kWidthFileName, &s.FileName)) return false;
  if (!r.String(kLog, u"ParamNames", u"", kWidthFileName, &s.ParamNames)) return false;
  if (!r.Number(kLog, u"MaxFiles", 0, &s.MaxFiles)) return false;
  if (!r.Number(kLog, u"MaxSizeKb", 0, &s.MaxSizeKb)) return false;
  if (!r.Boolean(kLog, u"RenameDamagedFiles", -1, &s.RenameDamagedFiles)) return false;
  int32_t dataSystem = 0;
  if (!r.Number(kLog, u"DataSystem", 0, &dataSystem)) return false;

  // Only DataSystem 1 reads the server-store settings. Any other value keeps the file store and
  // leaves UseSqlServer false.
  if (dataSystem == 1) {
    s.UseSqlServer = true;
    std::u16string own, alarm;
    bool useMachineName = true;
    int32_t timeout1 = 0, timeout2 = 0;
    if (!r.String(kLog, u"DataServer", u"", kWidthPath, &own)) return false;
    // The alarm server's DataServer is read only so ApplyServerStore can compare it with the
    // logbook's own.
    if (!r.String(u"alarm_server", u"DataServer", u"", kWidthPath, &alarm)) return false;
    if (!r.String(kLog, u"DataServerUsername", u"", kWidthName, &s.DataServerUsername)) {
      return false;
    }
    if (!r.String(kLog, u"DataServerPassword", u"", kWidthName, &s.DataServerPassword)) {
      return false;
    }
    if (!r.Boolean(kLog, u"UseMachineName", -1, &useMachineName)) return false;
    if (!r.Number(kLog, u"DataServerConnectionTimeout", 0, &timeout1)) return false;
    if (!r.Number(kLog, u"ConnectionTimeout", 0, &timeout2)) return false;
    // ApplyServerStore fills DataServer and the database name. For example,
    // "db1:Plant<COMPUTERNAME>" with UseMachineName 0 gives DataServer "db1" and SqlDatabaseName
    // "@SQL@Plant". A false result means both servers name the same database, and the default name
    // is used.
    if (!ApplyServerStore(own, alarm, useMachineName, &s)) {
      const std::u16string database = SplitDataServer(own).database;
      ReportText(5,
                 "Alarms and logbook must not write to the same database (\"%s\") in the same "
                 "instance (\"%s\"), default database name is used",
                 kx::Utf16ToUtf8(database).c_str(), kx::Utf16ToUtf8(s.DataServer).c_str());
    }
    // Both timeouts are converted from milliseconds, in this order, so a positive
    // ConnectionTimeout overrides DataServerConnectionTimeout. For example, 1500 gives 2 seconds,
    // and 0 leaves the global value as it is.
    for (int32_t ms : {timeout1, timeout2}) {
      if (int32_t seconds = TimeoutSecondsFromMs(ms); seconds > 0) {
        ConnectionTimeoutSeconds.store(seconds);
      }
    }
  }

  int32_t lcid = 0;
  if (!r.Number(u"Global", u"HistoryLCID", 0, &lcid)) return false;
  // A positive HistoryLCID wins. Otherwise the general LCID is read, with 1031 as its default.
  if (lcid > 0) {
    s.HistoryLCID = lcid;
  } else if (!r.Number(u"Global", u"LCID", 1031, &s.HistoryLCID)) {
    return false;
  }
  std::u16string projectType;
  if (!r.String(u"Global", u"ProjectType", u"Single", kWidthName, &projectType)) return false;
  s.SingleStationUserTracking = IsSingleStationProject(projectType);

  // EncryptData is read only for the file store. When it is on and the project directory is known,
  // DataServer points at KXRuntime.MDW in that directory.
  if (!s.UseSqlServer) {
    bool encrypt = false;
    if (!r.Boolean(u"config", u"EncryptData", 0, &encrypt)) return false;
    if (encrypt) {
      s.EncryptData = true;
      if (!s.ProjectDirectory.empty()) {
        s.DataServer = CutToWidth(s.ProjectDirectory + u"/KXRuntime.MDW", kWidthPath);
      }
    }
  }
  if (!r.Boolean(u"config", u"UTC", 0, &s.UTC)) return false;
  if (!r.Boolean(u"config", u"StorageWithNames", 0, &s.StorageWithNames)) return false;
  if (!r.String(u"Global", u"Customer", u"", kWidthName, &s.Customer)) return false;
  if (!r.String(u"Global", u"ProjectVersion", u"", kWidthName, &s.ProjectVersion)) return false;
  if (!r.Boolean(u"user_server", u"StoreFullUserName", 0, &s.StoreFullUserName)) return false;
  if (!r.Boolean(kLog, u"Seal", 0, &s.Seal)) return false;
  if (!r.String(kLog, u"SealKeyFile", u"", kWidthPath, &s.SealKeyFile)) return false;
  return true;
}

// Steps 10 to 14: the parts that need a complete configuration.
void DeriveFromSettings(KernelLink& kernel, LogbookSettings& s) {
  // Parameter names are registered with the kernel only after every setting has been read.
  kxfmt::RegisterFileNameParameters(s.ParamNames, kernel);

  kxcfg::ExpandPathMacros(s.ProjectIdentifier, &s.ProjectVersion, &s.Customer, &s.LogPath,
                          kWidthPath);
  s.LogPath = WithoutTrailingSlashes(s.LogPath);
  // Directories are created only for a file store, or for a server store on "(local)" (compared
  // case-insensitively), where the log path is on this machine.
  if (!s.UseSqlServer || kx::EqualsIgnoreCase(kx::Utf16ToUtf8(s.DataServer), "(local)")) {
    kx::Env::Default()->CreateDirectories(kx::Utf16ToUtf8(s.LogPath));
  }

  std::u16string dataPath;
  // A configured DataPath is macro-expanded. For example, "<PROJECTDIR>/Data" becomes the
  // project's Data directory. If DataPath is absent or empty, the project directory is used
  // instead.
  if (kxcfg::ReadProjectValue(s.ProjectIdentifier, u"DataPath", u"", &dataPath) > 0 &&
      !dataPath.empty()) {
    kxcfg::ExpandPathMacros(s.ProjectIdentifier, &s.ProjectVersion, &s.Customer, &dataPath,
                            kWidthPath);
    s.DataDirectory = dataPath;
  } else {
    s.DataDirectory = s.ProjectDirectory;
  }
  s.ProjectName = kxcfg::ProjectNameOf(s.ProjectIdentifier);
  // For a project named Line1, this gives <data directory>/Line1_LogbookLF.KXY. The index file
  // below becomes Line1_Logbook.KXY.
  s.LastFilePath = CutToWidth(JoinPath(s.DataDirectory, s.ProjectName + u"_LogbookLF.KXY"),
                              kWidthPath);
  s.IndexFilePath =
      CutToWidth(JoinPath(s.DataDirectory, s.ProjectName + u"_Logbook.KXY"), kWidthPath);
  // The sealing key stays outside the log directory, beside the project.
  if (s.SealKeyFile.empty()) {
    s.SealKeyFile = CutToWidth(JoinPath(s.ProjectDirectory, u"seal.key"), kWidthPath);
  }

  if (s.PageEvent == static_cast<int32_t>(PageMode::kOnTrigger)) {
    if (s.TriggerName.empty()) {
      ReportMessage(5, MSG_TRIGGER_NOT_GIVEN, {s.ProjectDatabasePath});
    } else {
      // The kernel receives the handle even when it is -1. An unknown variable is then reported by
      // name together with the project database.
      const LONG trigger = kernel.RegisterVariable(s.TriggerName, 2);
      kernel.SetTriggerHandle(trigger);
      if (trigger == -1) {
        ReportMessage(5, MSG_TRIGGER_UNKNOWN, {s.TriggerName, s.ProjectDatabasePath});
      }
    }
  }

  kxfmt::LoadDateNames();
}

}  // namespace

// A plain pointer swap with no ownership. The caller must clear it (pass null) before the vector
// goes away.
void ObserveSettingReads(std::vector<SettingRead>* out) { g_observedReads = out; }

bool ReadLogbookConfiguration(LogbookSettings& s, KernelLink& kernel, bool* complete) {
  *complete = false;
  ReportInfo(MSG_STARTING);

  // These results are not checked. A missing project leaves empty strings, and opening the
  // configuration then fails on them.
  kxcfg::ReadSystemValue(u"", u"Actual Project", u"", &s.ProjectIdentifier);
  kxcfg::ReadProjectValue(s.ProjectIdentifier, u"Path", u"", &s.ProjectDirectory);
  kxcfg::GetProjectDatabasePath(s.ProjectIdentifier, &s.ProjectDatabasePath);
  s.ComputerName = CutToWidth(kxcfg::ComputerName(), kWidthName);

  kx::ComPtr<IKXConfigAccess> access;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kConfigAccessProgId, &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IKXConfigAccess, access.PutVoid());
  }
  // A failed creation, or a success that still returns no object, is reported like a stopped read
  // and ends loading with false.
  if (FAILED(hr) || !access) {
    ReportMessage(5, MSG_NO_CONFIGURATOR);
    return false;
  }
  kx::BStr database(s.ProjectDatabasePath);
  LONG handle = 0;
  access->OpenConfiguration(database.get(), &handle);
  // A handle of 0 means the project database or its table could not be opened. Nothing is read,
  // and s keeps its defaults.
  if (handle == 0) {
    ReportMessage(5, MSG_NO_TCFGSYSTEM, {s.ProjectDatabasePath});
    return false;
  }

  ConfigReader reader(access.get(), handle);
  *complete = ReadSettings(reader, s);
  // The configuration is closed and the component released before deriving, because
  // DeriveFromSettings does not use them.
  access->CloseConfiguration(handle);
  access.Reset();

  // The return is true even when reading stopped. Start-up goes on with the settings read so far,
  // and the derived steps are skipped.
  if (*complete) DeriveFromSettings(kernel, s);
  return true;
}

}  // namespace kxls
