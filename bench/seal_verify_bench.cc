// The verification of a sealed logbook through IKXLogSealVerify against raw
// SQLite reading the same rows (SELECT * of Logbook and of Seals) in the
// same run. The logbook file holds 200,000 identifier-based entries with
// their seals and an epoch seal every 1,000 entries, sealed from the rows
// as the store gives them back, as the server seals them.
// Prints entries/s of both and their ratio (goal: at least 200,000 verified
// entries per second).
//
//   build/bin/seal_verify_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "format/date_time.h"
#include "frame/server_object.h"
#include "history/file_index.h"
#include "kx/bstr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "store/schema.h"
#include "sealing/seals_table.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "runtime/named_lock.h"
#include "seal/canonical_form.h"
#include "seal/key_file.h"
#include "seal/seal_chain.h"

namespace {

namespace fs = std::filesystem;

// Entries in the logbook. With an epoch seal after every kEntriesPerEpoch entries, the Seals table
// gets 2 + 200,000 + 200 = 200,202 rows.
constexpr int kEntries = 200000;
constexpr int kEntriesPerEpoch = 1000;
// Serves as the file's stem, the SortBuffer value of every row, and the logbook name given to
// StartLogbook.
constexpr char kName[] = "Sealed-2026-12-11";

// One directory per process, named by its PID and emptied on first use. The static keeps every
// later call on the same path, and main removes the directory at the end.
fs::path Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kx_seal_verify_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

fs::path LogbookPath() { return Dir() / (std::string(kName) + ".KXL"); }

const kxls::seal::SecretKey& VerificationKey() {
  static const kxls::seal::SecretKey key = kxls::seal::NewVerificationKey();
  return key;
}

// Two lowercase digits per byte, high half first, so byte 0xA3 becomes "a3". Used to write records
// and seals as X'...' blob literals.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The logbook: entries written with raw SQLite, then read back through the
// store and sealed in ID order, with the chain's own records around them.
bool MakeLogbook() {
  const std::string path = LogbookPath().string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  for (const std::u16string& s :
       kxls::FileSchemaStatements(kxdb::SqliteDialect(), kxls::StoreLayout::kIdentifiers)) {
    sqlite3_exec(db, kx::Utf16ToUtf8(s).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO Logbook (CatID, Event, User, Date, Text, TextID, Param1, Param2, "
                     "HasNotes, SortBuffer, UTCDate, Machine) VALUES (1001, 1001, 'anna', ?, "
                     "'Level sensor LT-3: tank T3 level high, 92 %', '5001', 'T3', 92, 0, ?, ?, "
                     "'hmi-1')",
                     -1, &st, nullptr);
  // Dates step one second per entry, since DATE counts days.
  for (int i = 0; i < kEntries; ++i) {
    const double date = 46367.25 + i / 86400.0;
    sqlite3_bind_double(st, 1, date);
    sqlite3_bind_text(st, 2, kName, -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 3, date);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  kxdb::StoreParams params;
  params.databaseName = kx::Utf8ToUtf16(path);
  std::unique_ptr<kxdb::Connection> conn;
  // If the store cannot open the file, no seals are written and the fixture marks the logbook as
  // unusable.
  if (!kxdb::OpenStore(params, false, &conn).ok()) return false;
  conn->Execute(kxls::CreateSealsTableStatement(conn->dialect(), u"Seals"));
  std::vector<std::string> sealsSql;
  // StartChain, StartLogbook and EndEpoch are given the current time, not the entries' dates.
  const DATE now = kxfmt::GetNowAsDate(true);
  kxls::seal::Sealer sealer = kxls::seal::Sealer::NewChain(VerificationKey());
  // Turns one chain record into an INSERT for the Seals table. The kind number is written as
  // given, and the entry ID is either a number or the text NULL. Record is NULL when no record
  // pointer is passed, as for entries, so entry rows hold only their ID, epoch and seal.
  auto row = [&](int kind, const std::string& entryId, uint64_t epoch, const std::string* record,
                 const kxls::seal::Seal& seal) {
    sealsSql.push_back("INSERT INTO Seals (Kind, EntryID, Epoch, Record, Seal) VALUES (" +
                       std::to_string(kind) + ", " + entryId + ", " + std::to_string(epoch) +
                       ", " + (record ? "X'" + Hex(*record) + "'" : std::string("NULL")) + ", X'" +
                       Hex(std::string_view(reinterpret_cast<const char*>(seal.data()), 32)) +
                       "')");
  };
  std::string record;
  kxls::seal::Seal s = sealer.StartChain(now, &record);
  row(1, "NULL", 0, &record, s);
  s = sealer.StartLogbook(kx::Utf8ToUtf16(kName), std::nullopt, now, &record);
  row(7, "NULL", 0, &record, s);
  int n = 0;
  // Rows come back through the store ordered by ID, so each entry is formed from the values as the
  // store types them and sealed in ID order.
  conn->QueryEach(u"SELECT * FROM Logbook ORDER BY ID", {}, [&](const kxdb::Row& r) {
    (void)kxls::seal::EntryForm(kxls::StoreLayout::kIdentifiers, r, &record);
    // The epoch is read before SealRecord, so the entry's row carries the epoch it was sealed in.
    const uint64_t epoch = sealer.epoch();
    s = sealer.SealRecord(record);
    row(2, std::to_string(std::get<int64_t>(r[0])), epoch, nullptr, s);
    // After entries 1,000, 2,000 and so on up to 200,000, an epoch record closes the current
    // epoch. Its row stores the epoch number as read before EndEpoch.
    if (++n % kEntriesPerEpoch == 0) {
      const uint64_t ended = sealer.epoch();
      s = sealer.EndEpoch(now, kxls::seal::EpochEndReason::kTimer, &record);
      row(6, "NULL", ended, &record, s);
    }
    return true;
  });
  // The collected statements run after the read, all in one transaction, so the 200,202 inserts
  // share one commit.
  conn->Execute(u"BEGIN");
  for (const std::string& sql : sealsSql) conn->Execute(kx::Utf8ToUtf16(sql));
  conn->Execute(u"COMMIT");
  // Success means the store gave back every entry; the results of the individual statements are
  // not checked.
  return n == kEntries;
}

// Built once through Shared: the logbook file, the verification key in its encoded text form, and
// a server whose log path is the benchmark directory.
struct Fixture {
  kxls::CKXEInterface* server = nullptr;
  std::string keyLine;
  bool ok = false;
  Fixture() {
    ok = MakeLogbook();
    keyLine = kxls::seal::EncodeVerificationKey(VerificationKey());
    kxls::CKXEInterface::Create(&server);
    server->settings.LogPath = kx::Utf8ToUtf16(Dir().string());
    server->settings.IndexFilePath = kx::Utf8ToUtf16((Dir() / "index.KXY").string());
  }
};
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_VerifySeals(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the logbook could not be made");
    return;
  }
  // The key goes in as the encoded text line, converted to a BSTR once, outside the loop.
  kx::BStr none, key(kx::Utf8ToUtf16(f.keyLine));
  for (auto _ : state) {
    BSTR report = nullptr;
    const HRESULT hr = f.server->VerifySeals(none.get(), key.get(), nullptr, &report);
    // The report is converted before it is freed, so its text can still become the skip message.
    const std::string text = kx::Utf16ToUtf8(kx::AsView(report));
    SysFreeString(report);
    if (hr != S_OK) {
      state.SkipWithError(text.c_str());
      break;
    }
  }
  // Items are entries only, not seal rows, so every benchmark here counts 200,000 per pass and the
  // rates compare directly.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
// UseRealTime also appends "/real_time" to the benchmark's name, which main needs to find its
// rate.
BENCHMARK(BM_VerifySeals)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every row of both tables, each column touched (texts as UTF-16, as the
// server reads them); the bytes read.
int64_t ReadBothTables(sqlite3* db) {
  int64_t bytes = 0;
  // Texts are measured with column_bytes16, which makes SQLite convert them to UTF-16; other
  // columns use column_bytes. The byte sum is returned so the reads cannot be optimized away.
  for (const char* sql : {"SELECT * FROM Logbook ORDER BY ID", "SELECT * FROM Seals ORDER BY Position"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
          bytes += sqlite3_column_bytes16(st, i);
        } else {
          bytes += sqlite3_column_bytes(st, i);
        }
      }
    }
    sqlite3_finalize(st);
  }
  return bytes;
}

// The least a verification must read: every row of both tables, each
// column touched.
void BM_RawSelect(benchmark::State& state) {
  Shared();
  sqlite3* db = nullptr;
  // Opened read-only once, outside the loop, so connection setup is not timed.
  sqlite3_open_v2(LogbookPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(ReadBothTables(db));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RawSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work as VerifySeals with the checks of what queries trust, done
// by the raw engine: the read above, and beside it on a thread of its own
// SQLite's integrity check of the file (every index against its rows).
void BM_RawSelectAndIntegrityCheck(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    std::string result;
    // The check runs on its own connection and thread, so it overlaps the read rather than adding
    // to it.
    std::thread check([&result] {
      sqlite3* db = nullptr;
      sqlite3_open_v2(LogbookPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* st = nullptr;
      // The argument caps reported problems at 20. A sound file yields the single row "ok", which
      // the comparison below expects.
      sqlite3_prepare_v2(db, "PRAGMA integrity_check(20)", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
    });
    sqlite3* db = nullptr;
    sqlite3_open_v2(LogbookPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    benchmark::DoNotOptimize(ReadBothTables(db));
    sqlite3_close(db);
    // Joined before result is read, since the thread writes it.
    check.join();
    if (result != "ok") {
      state.SkipWithError(("integrity check: " + result).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RawSelectAndIntegrityCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (!run.error_occurred && it != run.counters.end()) {
        rates[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const char* name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Without a ready sodium library the program returns 1 before any logbook is made.
  if (!kxls::seal::SodiumReady()) return 1;
  Shared();  // the logbook is made before the clock runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double verify = reporter.Rate("BM_VerifySeals/real_time");
  const double raw = reporter.Rate("BM_RawSelect/real_time");
  if (verify > 0 && raw > 0) {
    std::printf("\nVerifySeals: %.0f entries/s (goal >= 200000)%s, raw SELECT * of both tables "
                "%.0f entries/s, ratio %.2f\n",
                verify, verify >= 200000 ? "" : "  BELOW GOAL", raw, verify / raw);
  }
  const double same = reporter.Rate("BM_RawSelectAndIntegrityCheck/real_time");
  if (verify > 0 && same > 0) {
    std::printf("the same work by the raw engine (the read, and the integrity check beside it): "
                "%.0f entries/s, ratio %.2f\n",
                same, verify / same);
  }
  // The error_code form keeps a failed removal from throwing at exit.
  std::error_code ec;
  fs::remove_all(Dir(), ec);
  return 0;
}
