#include "sealing/seal_verify.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "config/logbook_settings.h"
#include "format/date_time.h"
#include "history/file_index.h"
#include "history/note_ledger.h"
#include "history/store_checks.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/database_session.h"
#include "logbook/entry_range.h"
#include "logbook/period_name.h"
#include "sealing/seal_turn.h"
#include "sealing/seal_service.h"
#include "sealing/seals_table.h"
#include "store/store.h"
#include "seal/key_file.h"
#include "runtime/named_lock.h"
#include "seal/canonical_form.h"
#include "seal/seal_chain.h"

namespace kxls {
namespace {

using seal::RecordKind;

// Progress is told every this many units.
constexpr int64_t kProgressStep = 4096;

// ------------------------------------------------------------ JSON output

void JsonString(std::string* out, std::string_view s) {
  *out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
  *out += '"';
}

// One JSON object, members in the order they are added.
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view v) {
    Key(key);
    JsonString(&out_, v);
    return *this;
  }
  JsonObject& Num(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
    return *this;
  }
  JsonObject& Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  JsonObject& Null(std::string_view key) {
    Key(key);
    out_ += "null";
    return *this;
  }
  JsonObject& Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
    return *this;
  }
  JsonObject& Strings(std::string_view key, const std::vector<std::u16string>& v) {
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      JsonString(&out_, kx::Utf16ToUtf8(v[i]));
    }
    out_ += ']';
    return *this;
  }
  JsonObject& Numbers(std::string_view key, const std::vector<int64_t>& v) {
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      out_ += std::to_string(v[i]);
    }
    out_ += ']';
    return *this;
  }
  std::string Take() { return out_ + '}'; }

 private:
  void Key(std::string_view key) {
    out_ += out_.size() > 1 ? "," : "";
    JsonString(&out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

// "yyyy-mm-ddThh:mm:ss.mmmZ" of a UTC DATE; empty when it is no date.
std::string IsoUtc(DATE date) {
  kxfmt::DateParts p;
  if (!kxfmt::DateToParts(date, &p)) return {};
  const int64_t ms = (p.micros + 500) / 1000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.year, p.month, p.day,
                static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  return buf;
}

bool IsEntry(RecordKind kind) {
  return kind == RecordKind::kEntryIdentifiers || kind == RecordKind::kEntryNames;
}

// A failure as the reports have always named it: its code as clients get it.
std::string HexResult(const kx::Status& failure) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(failure.ToHResult()));
  return buf;
}

// ------------------------------------------------------------ the stores

// What the verification needs of the server, read under the Logbook lock.
// The off and on records are stamped as the first unsealed entry is
// stored and as sealing goes on again: the entries of a stretch may be a
// moment older or newer.
constexpr DATE kSwitchSlack = 1.0 / (24 * 60);

std::string PauseText(const seal::VerifyReport::Pause& p) {
  std::string s = "the last time at " + IsoUtc(p.off.time) + " by " + kx::Utf16ToUtf8(p.off.user) +
                  " on " + kx::Utf16ToUtf8(p.off.machine);
  s += p.on ? ", on again at " + IsoUtc(p.on->time) + " by " + kx::Utf16ToUtf8(p.on->user) +
                  " on " + kx::Utf16ToUtf8(p.on->machine)
            : ", still off";
  return s;
}

struct Context {
  bool server = false;
  kxdb::StoreParams base;
  std::u16string current;  // the current logbook's client name (empty: none)
  std::u16string logPath;  // where logbook files and the set-aside ones lie
  std::u16string database; // a server's database (the turn's head names it)
  std::string keyFile;     // the sealing key file (empty: none set)
};

// What is still readable of a logbook file set aside as damaged, checked on
// its own: how many of its records read back, whether they verify (as one
// logbook alone), and whether the last of them is the seal that the chain's
// set-aside record names (then nothing of its part is missing).
std::string ReadableSetAside(const Context& ctx, const seal::VerifyReport::SetAside& aside,
                             const seal::SecretKey* key) {
  JsonObject o;
  o.Str("logbook", kx::Utf16ToUtf8(aside.logbook))
      .Str("file", kx::Utf16ToUtf8(aside.file))
      .Num("uncounted", aside.uncounted);
  // The name comes from the store: a plain file name of a set-aside logbook
  // in the log directory, never a path elsewhere.
  const std::u16string& f = aside.file;
  const bool plain = IsValidLogbookName(f) && f.find(u"xERROR") != std::u16string::npos;
  if (ctx.server || !plain) return o.Str("readable", "not looked at").Take();
  kxdb::StoreParams params = ctx.base;
  params.databaseName = ctx.logPath + u"/" + f;
  params.readOnly = true;
  params.keepJournalMode = true;
  if (!kx::Env::Default()->FileExists(kx::Utf16ToUtf8(params.databaseName))) {
    return o.Str("readable", "gone").Take();
  }
  seal::VerifyOptions options;
  options.verificationKey = key;
  options.logbookAlone = true;
  seal::ChainVerifier verifier(options);
  int64_t records = 0;
  seal::Seal last{};
  std::unique_ptr<kxdb::Connection> db;
  kx::Status status = kxdb::OpenStore(params, false, &db);
  if (status.ok()) {
    status = ReadLogbookSeals(*db, u"", [&](const StoredSeal& s) {
      if (s.record.empty()) return;
      verifier.Add(s.record, s.seal);
      last = s.seal;
      ++records;
    });
  }
  const seal::VerifyReport r = verifier.Finish();
  const char* outcome = records == 0 ? "unreadable" : !status.ok() ? "partly readable" : "readable";
  o.Str("readable", outcome).Num("records", records);
  if (records > 0) {
    o.Bool("reachesTheChainsLastSeal", last == aside.lastSeal)
        .Str("seals", r.outcome == seal::VerifyReport::Outcome::kIntact       ? "intact"
                      : r.outcome == seal::VerifyReport::Outcome::kConsistent ? "not checked"
                      : r.outcome == seal::VerifyReport::Outcome::kWrongKey   ? "wrong key"
                                                                              : "broken");
  }
  return o.Take();
}

// The heads a chain is held against: the auditor's witness, then what the
// machine keeps of the chain's end. The key file moves on to an epoch only
// after that epoch's beginning is stored, and a writer leaves the chain's
// head in the turn's lock file when it gives the turn up; both are read
// before the stores, which only grow meanwhile.
struct Heads {
  std::vector<seal::Waypoint> points;
  std::vector<std::string> notChecked;  // a machine head that could not be used, and why
};

Heads CollectHeads(const Context& ctx, const std::vector<seal::WitnessHead>& witness) {
  Heads h;
  for (const seal::WitnessHead& w : witness) {
    h.points.push_back({"the witness (line " + std::to_string(w.line) + ")", w.epoch, w.records,
                        w.seal});
  }
  if (ctx.keyFile.empty()) return h;
  const std::string lockFile = ctx.keyFile + ".lock";
  std::string bytes;
  if (kx::Status st = kx::Env::Default()->ReadFile(lockFile, &bytes); !st.ok()) {
    h.notChecked.push_back("the seal chain's lock file " + lockFile + ": " +
                           (st.IsNotFound() ? "there is none (no writer took a turn here)"
                                            : st.message()));
  } else {
    std::array<uint8_t, 16> writer{};
    std::optional<ChainHead> head;
    if (!DecodeChainHead(bytes, &writer, &head)) {
      h.notChecked.push_back("the seal chain's lock file " + lockFile + ": it holds no head");
    } else if (!head) {
      h.notChecked.push_back("the seal chain's lock file " + lockFile +
                             ": a writer's turn is on (or ended without giving it up), so the "
                             "head is not known");
    } else if (ctx.server ? head->tableName.empty() || head->databaseName != ctx.database
                          : !head->tableName.empty()) {
      h.notChecked.push_back("the seal chain's lock file " + lockFile +
                             ": its head lies in another store than the project's");
    } else {
      h.points.push_back({"the seal chain's lock file", head->epoch, head->recordsInEpoch,
                          head->last});
    }
  }
  uint64_t epoch = 0;
  seal::SecretKey key;
  std::optional<seal::Seal> anchor;
  if (kx::Status st = seal::ReadSealingKeyFile(ctx.keyFile, &epoch, &key, &anchor); !st.ok()) {
    h.notChecked.push_back("the sealing key file " + ctx.keyFile + ": " +
                           (st.IsNotFound() ? "it is gone" : st.message()));
  } else {
    // With its anchor, the seal its epoch follows, the file is also tied to
    // this chain: another project's key file forks from it.
    h.points.push_back({"the sealing key file", epoch, 0, anchor});
  }
  return h;
}

// A head as the report and kxlogd give it; logbook empty: none given.
std::string HeadJson(const seal::WitnessHead& head, std::u16string_view logbook) {
  JsonObject o;
  o.Num("epoch", static_cast<int64_t>(head.epoch))
      .Num("records", head.records)
      .Str("seal", seal::SealHex(head.seal));
  if (!logbook.empty()) o.Str("logbook", kx::Utf16ToUtf8(logbook));
  return o.Str("line", seal::EncodeWitnessHead(head)).Take();
}

// One part of the chain in a logbook: from one logbook start to the next.
// A logbook holds more than one when its name recurred after the chain had
// gone on to another (the clock set back a day).
struct Part {
  bool hasStart = false;  // a readable logbook start
  int64_t epoch = 0;      // of its logbook start
  DATE time = 0;
  uint64_t firstIndex = 0;  // its first record's place in the sequence verified
  uint64_t records = 0;     // records given to the verifier
};

// A logbook of the project with what its Seals table says of its place.
struct Logbook {
  std::u16string name;  // client name
  kxdb::StoreParams params;
  bool sealed = false;
  std::vector<Part> parts;
  int64_t units = 0;  // Seals rows + entry rows, for the progress
  // Unsealed: its oldest and newest entry's UTC time (none: no entries).
  std::optional<DATE> oldest, newest;
  std::optional<LogFileIndexEntry> indexed;  // a file's entry in the logbook index
};

// A mismatch between what queries read and the stores.
struct StoreFinding {
  std::u16string logbook;
  const char* check;  // "store integrity", "index range"
  std::string detail;
};

// What the checks of what queries trust need of a logbook, copied: they
// run on a thread of their own beside the chain's verification.
struct StoreToCheck {
  std::u16string name;
  kxdb::StoreParams params;
  std::optional<LogFileIndexEntry> indexed;
};

struct TrustChecks {
  kx::Status status;
  std::vector<StoreFinding> findings;
  std::string notChecked;  // why a server's own indexes were not checked
  std::string failed;      // what could not be checked, with status
};

// The checks of what queries trust, logbook by logbook: the store's own
// indexes, and (files) the index's range of it.
TrustChecks CheckWhatQueriesTrust(bool server, const std::vector<StoreToCheck>& logbooks) {
  TrustChecks out;
  auto cannot = [&](const StoreToCheck& lb, kx::Status status) {
    out.failed = "logbook \"" + kx::Utf16ToUtf8(lb.name) + "\" cannot be checked (" +
                 HexResult(status) + ")";
    out.status = status;
    return out;
  };
  for (const StoreToCheck& lb : logbooks) {
    const std::string path = kx::Utf16ToUtf8(lb.params.databaseName);
    const StoreStamp before = server ? StoreStamp{} : TakeStoreStamp(path);
    std::unique_ptr<kxdb::Connection> db;
    kx::Status status = kxdb::OpenStore(lb.params, false, &db);
    std::vector<std::string> problems;
    if (status.ok()) {
      status = CheckStoreIntegrity(*db, server ? std::u16string_view(lb.name) : u"", &problems,
                                   &out.notChecked);
    }
    if (!status.ok()) return cannot(lb, status);
    if (!problems.empty()) {
      std::string detail;
      for (size_t i = 0; i < problems.size() && i < 3; ++i) detail += (i ? "; " : "") + problems[i];
      if (problems.size() > 3) detail += "; ...";
      out.findings.push_back({lb.name, "store integrity", detail});
      continue;  // its own indexes mislead: its range says nothing
    }
    if (server || !lb.indexed) continue;
    DATE first = 0, last = 0;
    if (status = ReadEntryRange(*db, u"Logbook", &first, &last); !status.ok())
      return cannot(lb, status);
    std::string detail;
    if (IndexRangeHidesEntries(*lb.indexed, before, first, last, &detail)) {
      out.findings.push_back({lb.name, "index range", detail});
    }
  }
  return out;
}

struct PartRef {
  Logbook* logbook;
  size_t part;
  Part& get() const { return logbook->parts[part]; }
};

// A record's bytes as a logbook start (told by its own kind byte, not the
// Kind column).
bool AsLogbookStart(std::string_view record, seal::LogbookStartRecord* start) {
  return !record.empty() && static_cast<RecordKind>(record[0]) == RecordKind::kLogbookStart &&
         seal::ParseLogbookStart(record, start);
}

// A read-only snapshot of one logbook's store while its records are read:
// an entry written meanwhile is not half in it.
class Snapshot {
 public:
  explicit Snapshot(kxdb::Connection& db) : db_(db) {}
  ~Snapshot() {
    if (open_) db_.Execute(u"ROLLBACK");
  }
  kx::Status Begin() {
    kx::Status status = db_.Execute(
        db_.dialect().IsServer() ? u"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : u"BEGIN");
    open_ = status.ok();
    return status;
  }

 private:
  kxdb::Connection& db_;
  bool open_ = false;
};

kx::Status OpenLogbook(const Logbook& lb, std::unique_ptr<kxdb::Connection>* db) {
  return kxdb::OpenStore(lb.params, false, db);
}

kx::Status CountRows(kxdb::Connection& db, const std::u16string& table, int64_t* n) {
  std::vector<kxdb::Row> rows;
  kx::Status status =
      db.Query(u"SELECT COUNT(*) FROM " + db.dialect().QuoteIdentifier(table), {}, &rows);
  if (!status.ok()) return status;
  const int64_t* v = rows.empty() || rows[0].empty() ? nullptr : std::get_if<int64_t>(&rows[0][0]);
  if (!v) return kx::Status::IoError("the rows cannot be counted");
  *n = *v;
  return kx::Status::OK();
}

// Whether the logbook is sealed, where its logbook start puts it, and how
// many rows it holds.
kx::Status Probe(const Context& ctx, Logbook* lb) {
  std::unique_ptr<kxdb::Connection> db;
  kx::Status status = OpenLogbook(*lb, &db);
  if (!status.ok()) return status;
  const kxdb::Dialect& d = db->dialect();
  const std::u16string seals = SealsTableName(ctx.server, lb->name);
  Snapshot snapshot(*db);
  if (status = snapshot.Begin(); !status.ok()) return status;
  bool exists = false;
  const std::u16string entries = ctx.server ? EntryTableName(lb->name) : u"Logbook";
  // An unsealed logbook: whether its entries are older than the chain.
  auto newest = [&]() -> kx::Status {
    std::vector<kxdb::Row> rows;
    const std::u16string utc = d.QuoteIdentifier(u"UTCDate");
    kx::Status h =
        db->Query(u"SELECT MIN(" + utc + u"), MAX(" + utc + u") FROM " + d.QuoteIdentifier(entries),
                  {}, &rows);
    if (!h.ok()) return h;
    if (!rows.empty() && rows[0].size() == 2 &&
        !std::holds_alternative<std::monostate>(rows[0][1])) {
      lb->oldest = kxdb::DateOf(rows[0][0]);
      lb->newest = kxdb::DateOf(rows[0][1]);
    }
    return kx::Status::OK();
  };
  if (status = db->TableExists(seals, &exists); !status.ok()) return status;
  if (!exists) return newest();
  int64_t sealRows = 0, entryRows = 0;
  if (status = CountRows(*db, seals, &sealRows); !status.ok()) return status;
  if (sealRows == 0) return newest();  // a table made by a first entry that failed
  if (status = CountRows(*db, entries, &entryRows); !status.ok()) return status;
  lb->sealed = true;
  lb->units = sealRows + entryRows;
  const std::u16string record = d.QuoteIdentifier(u"Record");
  // Each logbook start begins a part; told by the record's own bytes (the
  // Kind column only helps loading). Records before the first start (the
  // chain start) belong to the first part.
  status = db->QueryEach(u"SELECT " + record + u" FROM " + d.QuoteIdentifier(seals) + u" WHERE " +
                             record + u" IS NOT NULL ORDER BY " + d.QuoteIdentifier(u"Position"),
                         {}, [&](const kxdb::Row& row) {
                           seal::LogbookStartRecord start;
                           if (AsLogbookStart(kxdb::BytesOf(row[0]), &start)) {
                             Part part;
                             part.hasStart = true;
                             part.epoch = start.epoch;
                             part.time = start.time;
                             lb->parts.push_back(part);
                           }
                           return true;
                         });
  if (!status.ok()) return status;
  if (lb->parts.empty()) lb->parts.emplace_back();  // verified last, where it breaks
  return kx::Status::OK();
}

// Reads one part of the chain in a logbook, in a snapshot.
kx::Status ReadPart(const Context& ctx, const PartRef& ref,
                    const std::function<void(const StoredSeal&)>& each) {
  const Logbook& lb = *ref.logbook;
  std::unique_ptr<kxdb::Connection> db;
  kx::Status status = OpenLogbook(lb, &db);
  if (!status.ok()) return status;
  Snapshot snapshot(*db);
  if (status = snapshot.Begin(); !status.ok()) return status;
  size_t part = 0;
  bool started = false;
  status = ReadLogbookSeals(*db, ctx.server ? std::u16string_view(lb.name) : std::u16string_view(),
                            [&](const StoredSeal& s) {
                              seal::LogbookStartRecord start;
                              if (!IsEntry(s.kind) && AsLogbookStart(s.record, &start)) {
                                if (started) ++part;
                                started = true;
                              }
                              // A part written after the parts were counted is
                              // newer than the verification.
                              if (part == ref.part) each(s);
                            });
  // Its Seals table went meanwhile.
  return status.IsNoSuchTable() ? kx::Status::IoError("the Seals table is gone") : status;
}

// Where a break is: the logbook and the record at the verifier's index.
struct Location {
  std::u16string logbook;
  bool atRecord = false;  // false: after the chain's last record
  RecordKind kind{};
  std::optional<int64_t> entryId;
  std::vector<int64_t> missingEntries;  // sealed entries whose rows are gone, before it
};

// A record is given to the verifier unless it is a sealed entry whose row is
// gone: then the record after it fails over the seal before it, which is
// how a removal shows. Both passes follow this one rule.
bool Given(const StoredSeal& s) { return !s.entryMissing; }

kx::Status Locate(const Context& ctx, const std::vector<PartRef>& order, uint64_t index,
                  Location* where) {
  const PartRef* ref = nullptr;
  for (const PartRef& r : order) {
    if (index >= r.get().firstIndex) ref = &r;
  }
  if (!ref) return kx::Status::OK();
  const Part* lb = &ref->get();
  where->logbook = ref->logbook->name;
  if (index >= lb->firstIndex + lb->records) {
    // After the logbook's last record: the end of the chain, or the next
    // logbook's start is the record (it has none given).
    return kx::Status::OK();
  }
  uint64_t at = lb->firstIndex;
  bool found = false;
  std::vector<int64_t> missing;
  kx::Status status = ReadPart(ctx, *ref, [&](const StoredSeal& s) {
    if (found) return;
    if (!Given(s)) {
      if (s.entryId) missing.push_back(*s.entryId);
      return;
    }
    if (at == index) {
      found = true;
      where->atRecord = true;
      where->kind = s.kind;
      if (IsEntry(s.kind)) where->entryId = s.entryId;
      where->missingEntries = missing;
      return;
    }
    missing.clear();
    ++at;
  });
  return status;
}

std::string BreakJson(const seal::ChainBreak& b, const Location& where) {
  JsonObject o;
  o.Str("kind", seal::BreakKindName(b.kind));
  o.Num("index", static_cast<int64_t>(b.index));
  o.Str("logbook", kx::Utf16ToUtf8(where.logbook.empty() ? b.logbook : where.logbook));
  if (where.atRecord && where.entryId) {
    o.Num("entryId", *where.entryId);
  } else {
    o.Str("recordKind", where.atRecord ? seal::RecordKindName(where.kind) : "end of chain");
  }
  if (!where.missingEntries.empty()) o.Numbers("missingEntryIds", where.missingEntries);
  o.Num("epoch", static_cast<int64_t>(b.epoch));
  if (!b.logbook.empty()) o.Str("chainLogbook", kx::Utf16ToUtf8(b.logbook));
  o.Str("detail", b.detail);
  return o.Take();
}

std::string ErrorReport(const std::string& scope, const std::string& what) {
  JsonObject o;
  o.Str("outcome", "error").Str("scope", scope).Str("error", what);
  return o.Take();
}

}  // namespace

kx::Status CurrentSealHead(SealService& seals, std::string* json) {
  std::optional<ChainHead> head;
  kx::Status status;
  {
    NamedLockGuard lock(LogbookLock(), "GetSealHead");
    status = seals.CurrentHead(&head);
  }
  json->clear();
  if (!status.ok() || !head) return status;
  seal::WitnessHead w;
  w.epoch = head->epoch;
  w.records = head->recordsInEpoch;
  w.seal = head->last;
  *json = HeadJson(w, head->logbookName);
  return kx::Status::OK();
}

std::string RefusedReport(const std::string& reason) {
  JsonObject o;
  o.Str("outcome", "refused").Str("error", reason);
  return o.Take();
}

kx::Status VerifySealChain(SealService& seals, const SealVerifyRequest& request,
                           std::string* report, bool* intact) {
  *intact = false;
  SealHost& host = seals.host();
  const bool alone = !request.logbook.empty();
  const std::string scope = alone ? "logbook" : "chain";
  Context ctx;
  std::vector<Logbook> logbooks;
  Heads heads;
  {
    NamedLockGuard lock(LogbookLock(), "VerifySeals");
    const LogbookSettings& s = host.Settings();
    ctx.server = s.UseSqlServer;
    ctx.base = LogbookStoreParams(s);
    ctx.logPath = s.LogPath;
    ctx.database = s.SqlDatabaseName;
    ctx.keyFile = kx::Utf16ToUtf8(s.SealKeyFile);
    if (!s.CurrentPath.empty()) ctx.current = host.CurrentLogbookName();
    // Before the logbooks are listed: whatever a writer adds meanwhile lies
    // beyond these heads.
    if (!alone) heads = CollectHeads(ctx, request.witness);
    if (alone && !host.IsClientLogbookName(request.logbook, "VerifySeals")) {
      *report = RefusedReport("\"" + kx::Utf16ToUtf8(request.logbook) + "\" is not a logbook name");
      return kx::Status::OK();
    }
    std::vector<std::u16string> names = host.IndexedLogbookNames();
    // The current logbook may be too new for the index; one that is gone
    // (its file deleted, or a server's listing without it) is not read.
    if (!ctx.current.empty() && !ctx.server &&
        std::find(names.begin(), names.end(), ctx.current) == names.end() &&
        kx::Env::Default()->FileExists(kx::Utf16ToUtf8(host.IndexKeyOf(ctx.current)))) {
      names.push_back(ctx.current);
    }
    for (const std::u16string& name : names) {
      if (alone && !(ctx.server ? name == request.logbook
                                : kx::EqualsIgnoreCase(name, request.logbook))) {
        continue;
      }
      Logbook lb;
      lb.name = name;
      lb.params = ctx.base;
      if (!ctx.server) {
        lb.params.databaseName = host.IndexKeyOf(name);
        lb.indexed = host.IndexEntryOf(lb.params.databaseName);
      }
      logbooks.push_back(std::move(lb));
    }
  }
  if (alone && logbooks.empty()) {
    *report = RefusedReport("there is no logbook \"" + kx::Utf16ToUtf8(request.logbook) + "\"");
    return kx::Status::OK();
  }

  std::vector<std::u16string> notSealed;
  std::vector<Logbook*> sealed;
  std::vector<PartRef> order;
  int64_t total = 0;
  for (Logbook& lb : logbooks) {
    const kx::Status status = Probe(ctx, &lb);
    if (!status.ok()) {
      *report = ErrorReport(scope, "logbook \"" + kx::Utf16ToUtf8(lb.name) + "\" cannot be read (" +
                                       HexResult(status) + ")");
      return status;
    }
    if (!lb.sealed) {
      notSealed.push_back(lb.name);
      continue;
    }
    sealed.push_back(&lb);
    for (size_t i = 0; i < lb.parts.size(); ++i) order.push_back({&lb, i});
    total += lb.units;
  }
  // Chain order: the epoch of each part's logbook start, then its time. A
  // logbook whose start cannot be read goes last; the verifier reports it
  // there.
  std::stable_sort(order.begin(), order.end(), [](const PartRef& pa, const PartRef& pb) {
    const Part &a = pa.get(), &b = pb.get();
    if (a.hasStart != b.hasStart) return a.hasStart;
    if (a.epoch != b.epoch) return a.epoch < b.epoch;
    if (a.time != b.time) return a.time < b.time;
    if (pa.logbook != pb.logbook) {
      return CompareNamesIgnoringCase(pa.logbook->name, pb.logbook->name) < 0;
    }
    return pa.part < pb.part;
  });

  if (order.empty()) {
    JsonObject o;
    o.Str("outcome", "not-sealed").Str("scope", scope);
    if (alone) o.Str("logbook", kx::Utf16ToUtf8(request.logbook));
    o.Bool("keyChecked", false).Strings("notSealed", notSealed);
    *report = o.Take();
    return kx::Status::OK();
  }

  // The stores' own checks read each logbook whole, as the chain's
  // verification does: they run beside it, on a thread of their own.
  std::future<TrustChecks> trust;
  {
    std::vector<StoreToCheck> stores;
    for (const Logbook& lb : logbooks) stores.push_back({lb.name, lb.params, lb.indexed});
    trust = std::async(std::launch::async, CheckWhatQueriesTrust, ctx.server, std::move(stores));
  }

  seal::VerifyOptions options;
  options.verificationKey = request.key;
  options.logbookAlone = alone;
  options.laterKeySearch = request.laterKeySearch;
  options.waypoints = heads.points;
  // The age of the newest epoch seal says something only of the logbook the
  // server writes now.
  const std::u16string& first = order[0].logbook->name;
  const bool current = !alone || (ctx.server ? first == ctx.current
                                             : kx::EqualsIgnoreCase(first, ctx.current));
  options.now = current ? request.now : 0;
  seal::ChainVerifier verifier(options);
  NoteLedger notes(!ctx.server);

  int64_t done = 0, told = 0;
  bool cancelled = false;
  uint64_t given = 0, entries = 0;
  auto tell = [&](bool last) {
    if (!request.progress || cancelled) return;
    if (last || done - told >= kProgressStep) {
      told = done;
      if (!request.progress(done, std::max(total, done))) cancelled = true;
    }
  };
  for (const PartRef& ref : order) {
    Part* lb = &ref.get();
    lb->firstIndex = given;
    const kx::Status status = ReadPart(ctx, ref, [&](const StoredSeal& s) {
      // A sealed entry is a Seals row and an entry row.
      done += s.entryId && !s.entryMissing && s.seal != seal::Seal{} ? 2 : 1;
      tell(false);
      if (cancelled || !Given(s)) return;
      verifier.Add(s.record, s.seal);
      notes.Add(s.kind, s.record);
      ++given;
      ++lb->records;
      if (IsEntry(s.kind)) ++entries;
    });
    if (cancelled) {
      *report = ErrorReport(scope, "cancelled");
      return kx::Status::FromHResult(E_ABORT, "cancelled");
    }
    if (!status.ok()) {
      *report = ErrorReport(scope, "logbook \"" + kx::Utf16ToUtf8(ref.logbook->name) +
                                       "\" cannot be read (" + HexResult(status) + ")");
      return status;
    }
  }
  tell(true);
  if (cancelled) {
    *report = ErrorReport(scope, "cancelled");
    return kx::Status::FromHResult(E_ABORT, "cancelled");
  }
  seal::VerifyReport r = verifier.Finish();
  // The note tables against the notes the chain vouches for. A logbook's
  // notes are sealed where the chain ended when they were written, so only
  // the whole chain holds all of them.
  std::optional<NoteMismatch> noteBreak;
  const Logbook* noteLogbook = nullptr;
  if (!alone && !r.firstBreak && r.outcome != seal::VerifyReport::Outcome::kWrongKey) {
    for (const Logbook* lb : sealed) {
      std::unique_ptr<kxdb::Connection> db;
      kx::Status status = OpenLogbook(*lb, &db);
      if (status.ok()) status = notes.CheckLogbook(*db, ctx.server, lb->name, &noteBreak);
      if (!status.ok()) {
        *report = ErrorReport(scope, "the notes of logbook \"" + kx::Utf16ToUtf8(lb->name) +
                                         "\" cannot be read (" + HexResult(status) + ")");
        return status;
      }
      if (noteBreak) {
        noteLogbook = lb;
        r.outcome = seal::VerifyReport::Outcome::kBroken;
        break;
      }
    }
  }

  // In a sealed project a logbook without seals is a finding, unless all
  // its entries are older than the chain's beginning (it was written before
  // sealing was switched on) or lie in a stretch the chain records as
  // sealing switched off. One without entries holds nothing unsealed.
  std::vector<std::u16string> unsealed, beforeSealing;
  std::vector<std::vector<std::u16string>> whilePaused(r.pauses.size());
  const DATE chainBegan = order[0].get().hasStart ? order[0].get().time : 0;
  for (const Logbook& lb : logbooks) {
    if (lb.sealed || !lb.newest) continue;
    if (chainBegan > 0 && *lb.newest < chainBegan) {
      beforeSealing.push_back(lb.name);
      continue;
    }
    bool paused = false;
    for (size_t i = 0; i < r.pauses.size() && !paused; ++i) {
      const seal::VerifyReport::Pause& p = r.pauses[i];
      paused = *lb.oldest >= p.off.time - kSwitchSlack &&
               (!p.on || *lb.newest <= p.on->time + kSwitchSlack);
      if (paused) whilePaused[i].push_back(lb.name);
    }
    if (!paused) unsealed.push_back(lb.name);
  }

  TrustChecks checked = trust.get();
  if (!checked.status.ok()) {
    *report = ErrorReport(scope, checked.failed);
    return checked.status;
  }
  const std::vector<StoreFinding>& findings = checked.findings;
  const std::string& integrityNotChecked = checked.notChecked;

  JsonObject o;
  const char* outcome = "intact";
  switch (r.outcome) {
    case seal::VerifyReport::Outcome::kIntact: outcome = "intact"; break;
    case seal::VerifyReport::Outcome::kConsistent: outcome = "consistent"; break;
    case seal::VerifyReport::Outcome::kBroken: outcome = "broken"; break;
    case seal::VerifyReport::Outcome::kWrongKey: outcome = "wrong-key"; break;
  }
  const bool whole = r.outcome == seal::VerifyReport::Outcome::kIntact ||
                     r.outcome == seal::VerifyReport::Outcome::kConsistent;
  if (whole && !unsealed.empty()) {
    outcome = "unsealed";
  } else if (whole && !findings.empty()) {
    outcome = "damaged";
  } else if (whole && !r.pauses.empty()) {
    outcome = "paused";
  }
  o.Str("outcome", outcome).Str("scope", scope);
  if (alone) o.Str("logbook", kx::Utf16ToUtf8(first));
  o.Bool("keyChecked", request.key != nullptr);
  if (request.now > 0) o.Str("verifiedAt", IsoUtc(request.now));
  {
    JsonObject counts;
    counts.Num("records", static_cast<int64_t>(r.records))
        .Num("entries", static_cast<int64_t>(entries))
        .Num("epochs", static_cast<int64_t>(r.epochs))
        .Num("logbooks", static_cast<int64_t>(sealed.size()))
        .Num("logbookStarts", static_cast<int64_t>(r.logbooks));
    o.Raw("counts", counts.Take());
  }
  const std::string vouched = r.epochs > 0 ? IsoUtc(r.lastEpochEnd) : std::string();
  if (vouched.empty() || r.outcome == seal::VerifyReport::Outcome::kWrongKey) {
    o.Null("lastVouched");
  } else {
    o.Str("lastVouched", vouched);
  }
  o.Bool("stopped", r.stopped)
      .Num("openRecords", static_cast<int64_t>(r.openRecords))
      .Num("firstEpoch", static_cast<int64_t>(r.firstEpoch))
      .Bool("beginsAfterSetAside", r.beginsAfterSetAside)
      .Strings("removedLogbooks", r.removedLogbooks)
      .Strings("notSealed", notSealed)
      .Strings("unsealed", unsealed)
      .Strings("beforeSealing", beforeSealing);
  {
    std::string list = "[";
    for (const StoreFinding& f : findings) {
      JsonObject one;
      one.Str("logbook", kx::Utf16ToUtf8(f.logbook)).Str("check", f.check).Str("detail", f.detail);
      list += (list.size() > 1 ? "," : "") + one.Take();
    }
    o.Raw("storeFindings", list + "]");
    if (integrityNotChecked.empty()) {
      o.Null("integrityNotChecked");
    } else {
      o.Str("integrityNotChecked", integrityNotChecked);
    }
  }
  if (!alone && r.outcome != seal::VerifyReport::Outcome::kWrongKey) {
    seal::WitnessHead end;
    end.epoch = r.endEpoch;
    end.records = r.endRecords;
    end.seal = r.lastSeal;
    o.Raw("head", HeadJson(end, u""));
    std::string list = "[";
    for (size_t i = 0; i < heads.points.size() && i < r.waypoints.size(); ++i) {
      const seal::Waypoint& w = heads.points[i];
      JsonObject p;
      p.Str("source", w.source)
          .Num("epoch", static_cast<int64_t>(w.epoch))
          .Num("records", w.records);
      if (w.seal) p.Str("seal", seal::SealHex(*w.seal));
      p.Str("result", seal::WaypointResultName(r.waypoints[i]));
      list += (list.size() > 1 ? "," : "") + p.Take();
    }
    o.Raw("heads", list + "]");
    std::vector<std::u16string> notChecked;
    for (const std::string& n : heads.notChecked) notChecked.push_back(kx::Utf8ToUtf16(n));
    o.Strings("headsNotChecked", notChecked);
  }
  {
    auto switched = [](const seal::SealingSwitchRecord& w) {
      JsonObject j;
      j.Str("time", IsoUtc(w.time)).Str("user", kx::Utf16ToUtf8(w.user))
          .Str("machine", kx::Utf16ToUtf8(w.machine));
      return j.Take();
    };
    std::string list = "[";
    for (size_t i = 0; i < r.pauses.size(); ++i) {
      const seal::VerifyReport::Pause& p = r.pauses[i];
      JsonObject j;
      j.Raw("off", switched(p.off));
      if (p.on) {
        j.Raw("on", switched(*p.on));
      } else {
        j.Null("on");
      }
      j.Str("logbook", kx::Utf16ToUtf8(p.logbook))
          .Num("epoch", static_cast<int64_t>(p.epoch))
          .Num("unsealedEntries", static_cast<int64_t>(p.unsealedEntries))
          .Strings("unsealedLogbooks", whilePaused[i]);
      list += (list.size() > 1 ? "," : "") + j.Take();
    }
    o.Raw("pauses", list + "]");
  }
  {
    std::string list = "[";
    for (const seal::VerifyReport::SetAside& a : r.setAside) {
      list += (list.size() > 1 ? "," : "") + ReadableSetAside(ctx, a, request.key);
    }
    o.Raw("setAside", list + "]");
  }
  if (noteBreak) {
    JsonObject b;
    b.Str("kind", noteBreak->kind)
        .Str("logbook", kx::Utf16ToUtf8(noteLogbook->name))
        .Str("recordKind", noteBreak->history ? "note history" : "note")
        .Num(noteBreak->history ? "noteVersionId" : "noteId", noteBreak->id)
        .Str("detail", noteBreak->detail);
    o.Raw("break", b.Take());
  }
  if (r.firstBreak) {
    Location where;
    const kx::Status status = Locate(ctx, order, r.firstBreak->index, &where);
    if (!status.ok()) {
      *report = ErrorReport(scope,
                            "the break's logbook cannot be read again (" + HexResult(status) + ")");
      return status;
    }
    o.Raw("break", BreakJson(*r.firstBreak, where));
  }
  o.Str("summary", noteBreak ? "broken: " + std::string(noteBreak->kind) + " " +
                                   (noteBreak->history ? "note version " : "note ") +
                                   std::to_string(noteBreak->id) + " in logbook " +
                                   kx::Utf16ToUtf8(noteLogbook->name) + ": " +
                                   noteBreak->detail
                   : !unsealed.empty() && whole
                       ? "unsealed: " + std::to_string(unsealed.size()) +
                             " logbook(s) of this sealed project hold entries that no seal "
                             "covers; the chain itself is " + r.Describe()
                   : !findings.empty() && whole
                       ? "damaged: what queries read does not match the stores in " +
                             std::to_string(findings.size()) + " place(s) (" +
                             kx::Utf16ToUtf8(findings.front().logbook) + ", " +
                             findings.front().check + "); the chain itself is " + r.Describe()
                   : !r.pauses.empty() && whole
                       ? "paused: sealing was switched off " + std::to_string(r.pauses.size()) +
                             " time(s) (" + PauseText(r.pauses.back()) +
                             "); what was stored meanwhile carries no seal; the chain itself is " +
                             r.Describe()
                       : r.Describe());
  *report = o.Take();
  *intact = whole && unsealed.empty() && findings.empty() && r.pauses.empty();
  return kx::Status::OK();
}

}  // namespace kxls
