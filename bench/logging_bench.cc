// The cost of writing entries: the log server through its published
// interface against the raw engine doing the same work in the same run, on
// the same schema, pragmas and rows. Prints each pair's ratio (server / raw
// entries per second) at the end.
//
//   build/bin/logging_bench [--benchmark_min_time=1]
// With KX_TEST_PG_SERVER ("<socket dir>:<port>") the PostgreSQL pairs run too.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "format/date_time.h"
#include "frame/server_object.h"
#include "logbook/current_logbook.h"
#include "kx/bstr.h"
#include "kx/utf.h"
#include "logbook/database_session.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "runtime/named_lock.h"
#include "seal/key_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 1000;

// Scratch directory for one process, made on the first call and kept in a function-local static. A
// leftover directory with the same pid is removed first, so every store under it starts fresh.
// main removes the directory after the run.
fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kx_logging_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Returns the PostgreSQL server spec, or nullptr when the variable is unset or empty. Every
// PostgreSQL benchmark tests this first and skips when it is null, because Server and ConnectPg
// build a std::string from the result.
const char* PgServer() {
  const char* s = std::getenv("KX_TEST_PG_SERVER");
  return s && *s ? s : nullptr;
}

// A server object as a host would have it after start-up: a catalogue and
// a log directory, the store chosen by the caller.
class Server {
 public:
  // Fills the logbook settings, optionally points the store at PostgreSQL and at a sealing key,
  // adds one category and one event, then takes the IKXLogging interface. The name sets both the
  // directory and the PeriodKey, so callers that pass distinct names get stores of their own.
  Server(const std::string& name, bool fastSave, bool postgres, bool sealed = false) {
    kxls::CKXEInterface::Create(&object_);
    kxls::LogbookSettings& s = object_->settings;
    const fs::path dir = BenchDir() / name;
    fs::create_directories(dir);
    // The settings hold UTF-16 strings, so the UTF-8 filesystem paths are converted.
    s.LogPath = kx::Utf8ToUtf16(dir.string());
    s.LastFilePath = kx::Utf8ToUtf16((dir / "LF.KXY").string());
    s.ComputerName = u"station1";
    s.SystemUserText = u"System";
    s.FastSave = fastSave;
    s.PageEvent = static_cast<int32_t>(kxls::PageMode::kNever);
    s.PeriodKey = kx::Utf8ToUtf16(name);
    s.NewLogbookPending = true;
    if (postgres) {
      // Only reached with postgres true, and every caller has already checked that PgServer() is
      // not null.
      std::string server = PgServer();
      s.UseSqlServer = true;
      // Every PostgreSQL logbook of the run goes into kx_bench, the database DropBenchDatabase
      // removes before and after the run.
      s.SqlDatabaseName = u"@SQL@kx_bench";
      s.DataServer = kx::Utf8ToUtf16(server);
    }
    if (sealed) {
      // One chain a store: its key file is made with the first server that
      // seals there (at epoch 0, no seals yet) and kept for the next ones,
      // since a chain goes on only with its own key. Every PostgreSQL
      // logbook of the run lies in one database, so they share one chain.
      const std::string key =
          ((postgres ? BenchDir() / "postgres-seal.key" : dir / "seal.key")).string();
      // The key file is written only when it is absent, so a later sealed server on the same store
      // reuses the chain's key. There is no benchmark state here to report a write failure to, so
      // the whole run aborts.
      if (!fs::exists(key) &&
          !kxls::seal::WriteSealingKeyFile(
               key, 0, kxls::seal::FirstEpochKey(kxls::seal::NewVerificationKey()),
               kxls::seal::KeyBytes{})
               .ok()) {
        std::abort();
      }
      s.Seal = true;
      s.SealKeyFile = kx::Utf8ToUtf16(key);
    }
    // The ids 5 and 1 are the ones LogOne, BatchArgument and the raw inserts write, so the server
    // and the raw engine store the same row.
    int32_t cat = 5, event = 1;
    object_->catalogue().AddCategory(u"Alarm", 0, false, &cat, false);
    object_->catalogue().AddEvent(5, u"High", 0, false, &event, false);
    // Every Log call goes through this interface; it is released in the destructor before the
    // object itself.
    object_->QueryInterface(IID_IKXLogging, reinterpret_cast<void**>(&logging_));
  }
  // Discards the current and parked sessions under the same named lock CurrentPath takes, then
  // releases the interface reference before the object it came from.
  ~Server() {
    {
      kxls::NamedLockGuard lock(kxls::LogbookLock(), "bench");
      object_->logbook().DiscardSession();
      object_->logbook().DropParkedSession();
    }
    logging_->Release();
    object_->Release();
  }
  IKXLogging* logging() { return logging_; }
  // The store the server writes to: file path or the table's name.
  std::u16string CurrentPath() {
    // Read under the logbook lock. BM_RawPostgresAutocommit uses the value to name the table it
    // inserts into.
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "bench");
    return object_->settings.CurrentPath;
  }

 private:
  kxls::CKXEInterface* object_ = nullptr;
  IKXLogging* logging_ = nullptr;
};

// The row every benchmark writes, as the server fills it.
constexpr const char* kInsert =
    "INSERT INTO \"Logbook\" (\"CatID\", \"Event\", \"User\", \"Date\", \"Text\", \"TextID\", "
    "\"Param1\", \"Param2\", \"HasNotes\", \"SortBuffer\", \"UTCDate\", \"Machine\") "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// --- raw SQLite --------------------------------------------------------

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return db;
}

// Creates the store file and runs the server's file schema in identifier layout one statement at a
// time. Raw inserts therefore hit the same table and indexes. The name must differ per benchmark,
// because the file is reused if it exists.
std::string MakeRawStore(const std::string& name) {
  const std::string path = (BenchDir() / (name + ".KXL")).string();
  sqlite3* db = OpenRaw(path);
  for (const std::u16string& sql :
       kxls::FileSchemaStatements(kxdb::SqliteDialect(), kxls::StoreLayout::kIdentifiers)) {
    sqlite3_exec(db, kx::Utf16ToUtf8(sql).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return path;
}

// Binds one row with the values the server fills: category 5, event 1, user "System", local date
// and its UTC form, text, empty TextID, "P-1", 7, HasNotes 0, SortBuffer "raw" and machine
// "station1". The statement is reset first so it can be stepped again, and any step that does not
// finish aborts the run.
void InsertRaw(sqlite3_stmt* st) {
  // The clock is read and converted for every row, so each raw row pays for its own timestamp. utc
  // starts as the local value and LocalDateToUtc fills it.
  const double now = kxfmt::GetNowAsDate(false);
  double utc = now;
  kxfmt::LocalDateToUtc(now, &utc);
  sqlite3_reset(st);
  sqlite3_bind_int(st, 1, 5);
  sqlite3_bind_int(st, 2, 1);
  sqlite3_bind_text(st, 3, "System", -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 4, now);
  sqlite3_bind_text(st, 5, "Tank 1 high", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 6, "", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 7, "P-1", -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 8, 7);
  sqlite3_bind_int(st, 9, 0);
  sqlite3_bind_text(st, 10, "raw", -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 11, utc);
  sqlite3_bind_text(st, 12, "station1", -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
}

// Each iteration inserts one row in its own implicit transaction. main compares it with
// BM_LogFastSave against a goal of 0.8.
void BM_RawSqliteAutocommit(benchmark::State& state) {
  sqlite3* db = OpenRaw(MakeRawStore("raw_autocommit"));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  for (auto _ : state) InsertRaw(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteAutocommit);

// Each iteration commits kBatch rows in one BEGIN IMMEDIATE…COMMIT, so items counts iterations ×
// kBatch. main compares it with BM_LogBatch.
void BM_RawSqliteOneTransaction(benchmark::State& state) {
  sqlite3* db = OpenRaw(MakeRawStore("raw_transaction"));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kBatch; ++i) InsertRaw(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawSqliteOneTransaction);

// Each iteration opens the file, prepares the statement, inserts one row and closes. This matches
// BM_LogWithoutFastSave, with a goal of 0.5.
void BM_RawSqliteOpenInsertClose(benchmark::State& state) {
  const std::string path = MakeRawStore("raw_open_close");
  for (auto _ : state) {
    sqlite3* db = OpenRaw(path);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    InsertRaw(st);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteOpenInsertClose);

// --- the server on SQLite ----------------------------------------------

void LogOne(IKXLogging* logging, BSTR text, BSTR param1) {
  // The single-entry form of Log: category 5, event 1, param2 7 and no batch argument. Any result
  // other than S_OK aborts the run.
  if (logging->Log(0, 5, 1, 0, text, param1, 7, nullptr) != S_OK) std::abort();
}

// Covers SQLite or PostgreSQL, sealed or not, each variant under a name of its own, so sealed and
// unsealed rows never share a SQLite store. The BSTRs are built once outside the timed loop.
void LogFastSave(benchmark::State& state, bool sealed, bool postgres = false) {
  if (postgres && !PgServer()) return state.SkipWithError("KX_TEST_PG_SERVER is not set");
  Server server(postgres ? (sealed ? "pg_fastsave_sealed" : "pg_fastsave")
                         : (sealed ? "log_fastsave_sealed" : "log_fastsave"),
                /*fastSave=*/true, postgres, sealed);
  kx::BStr text(u"Tank 1 high"), p1(u"P-1");
  for (auto _ : state) LogOne(server.logging(), text.get(), p1.get());
  state.SetItemsProcessed(state.iterations());
}
void BM_LogFastSave(benchmark::State& state) { LogFastSave(state, false); }
BENCHMARK(BM_LogFastSave);
// The same with every entry sealed (a second insert in the entry's own
// transaction, and an HMAC).
void BM_LogFastSaveSealed(benchmark::State& state) { LogFastSave(state, true); }
BENCHMARK(BM_LogFastSaveSealed);

// One batch argument of kBatch entries, as a host builds it for the batch
// form of Log.
class BatchArgument {
 public:
  // Builds a VARIANT wrapping a SAFEARRAY of six VARIANTs. Five of them are arrays of kBatch
  // values: categories, events, texts, first and second params. Slot 2 is left VT_EMPTY. Every
  // entry equals the row LogOne writes.
  BatchArgument() {
    SAFEARRAY* cats = SafeArrayCreateVector(VT_I4, 0, kBatch);
    SAFEARRAY* events = SafeArrayCreateVector(VT_I4, 0, kBatch);
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, kBatch);
    SAFEARRAY* params1 = SafeArrayCreateVector(VT_BSTR, 0, kBatch);
    SAFEARRAY* params2 = SafeArrayCreateVector(VT_I4, 0, kBatch);
    LONG *c, *e, *p2;
    BSTR *t, *p1;
    SafeArrayAccessData(cats, reinterpret_cast<void**>(&c));
    SafeArrayAccessData(events, reinterpret_cast<void**>(&e));
    SafeArrayAccessData(texts, reinterpret_cast<void**>(&t));
    SafeArrayAccessData(params1, reinterpret_cast<void**>(&p1));
    SafeArrayAccessData(params2, reinterpret_cast<void**>(&p2));
    for (int i = 0; i < kBatch; ++i) {
      c[i] = 5;
      e[i] = 1;
      t[i] = SysAllocString(u"Tank 1 high");
      p1[i] = SysAllocString(u"P-1");
      p2[i] = 7;
    }
    // Each element pointer is released before its array is placed in the outer VARIANT.
    for (SAFEARRAY* a : {cats, events, texts, params1, params2}) SafeArrayUnaccessData(a);
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 6);
    VARIANT* el;
    SafeArrayAccessData(outer, reinterpret_cast<void**>(&el));
    SAFEARRAY* parts[] = {cats, events, nullptr, texts, params1, params2};
    const VARTYPE types[] = {VT_I4, VT_I4, VT_EMPTY, VT_BSTR, VT_BSTR, VT_I4};
    for (int i = 0; i < 6; ++i) {
      VariantInit(&el[i]);
      if (parts[i]) {
        el[i].vt = VT_ARRAY | types[i];
        el[i].parray = parts[i];
      }
    }
    SafeArrayUnaccessData(outer);
    VariantInit(&arg_);
    arg_.vt = VT_ARRAY | VT_VARIANT;
    arg_.parray = outer;
  }
  // VariantClear destroys the outer array, which destroys each inner array and its BSTRs. Copying
  // is deleted because two copies would clear the same arrays.
  ~BatchArgument() { VariantClear(&arg_); }
  BatchArgument(const BatchArgument&) = delete;
  BatchArgument& operator=(const BatchArgument&) = delete;
  void LogTo(IKXLogging* logging) {
    // The scalar arguments are zero or null; the entries come only from the batch in the last
    // argument.
    if (logging->Log(0, 0, 0, 0, nullptr, nullptr, 0, &arg_) != S_OK) std::abort();
  }

 private:
  VARIANT arg_;
};

// Built like LogFastSave, but each iteration's single Log call writes kBatch entries, so items
// counts iterations × kBatch.
void LogBatch(benchmark::State& state, bool sealed, bool postgres = false) {
  if (postgres && !PgServer()) return state.SkipWithError("KX_TEST_PG_SERVER is not set");
  Server server(postgres ? (sealed ? "pg_batch_sealed" : "pg_batch")
                         : (sealed ? "log_batch_sealed" : "log_batch"),
                /*fastSave=*/true, postgres, sealed);
  BatchArgument batch;
  for (auto _ : state) batch.LogTo(server.logging());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_LogBatch(benchmark::State& state) { LogBatch(state, false); }
BENCHMARK(BM_LogBatch);
void BM_LogBatchSealed(benchmark::State& state) { LogBatch(state, true); }
BENCHMARK(BM_LogBatchSealed);

// Sealed against unsealed in turns: every iteration writes the same work
// to an unsealed and to a sealed project, in alternating order, and times
// each on this thread's CPU clock and on the wall clock. The virtual
// machine's disk and neighbours move whole benchmarks by 10-20 % from one
// to the next; in turns both sides see the same conditions, so the ratio
// holds still where the separate pairs above wander.
double ThreadCpuSeconds() {
  // Counts only the CPU time of this thread, so time spent blocked on disk or the network shows up
  // in the wall time alone.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps an unsealed and a sealed server alive together for the whole run. On PostgreSQL both share
// kx_bench, and the sealed one uses the run's shared key file.
void SealedInTurns(benchmark::State& state, bool batch, bool postgres) {
  if (postgres && !PgServer()) return state.SkipWithError("KX_TEST_PG_SERVER is not set");
  const std::string base = std::string(postgres ? "pg_" : "") + (batch ? "turns_batch" : "turns_one");
  Server unsealed(base, /*fastSave=*/true, postgres, false);
  Server sealed(base + "_sealed", /*fastSave=*/true, postgres, true);
  BatchArgument arg;
  kx::BStr text(u"Tank 1 high"), p1(u"P-1");
  // A unit is one batch, or 100 single entries.
  const int perUnit = batch ? kBatch : 100;
  auto unit = [&](Server& server) {
    if (batch) {
      arg.LogTo(server.logging());
    } else {
      for (int i = 0; i < perUnit; ++i) LogOne(server.logging(), text.get(), p1.get());
    }
  };
  // The first unit of each side runs untimed, so opening the logbooks is not counted.
  unit(unsealed);  // both open their logbooks before the clocks run
  unit(sealed);
  double cpu[2] = {0, 0}, wall[2] = {0, 0};
  int64_t n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      // When n is even, k=0 picks unsealed and k=1 picks sealed; when n is odd the order flips.
      // For example, n=3 gives sealed first, then unsealed.
      const int side = (n + k) % 2;  // 0 unsealed, 1 sealed; who goes first alternates
      const double c0 = ThreadCpuSeconds(), w0 = WallSeconds();
      unit(side ? sealed : unsealed);
      cpu[side] += ThreadCpuSeconds() - c0;
      wall[side] += WallSeconds() - w0;
    }
    ++n;
  }
  // Entries per side are n × perUnit; for example, 50 batch iterations give 50 000 each. ratio_cpu
  // is unsealed time over sealed time, so it equals sealed throughput over unsealed throughput:
  // 0.9 means sealing costs about 11 % more time. Items processed counts both sides.
  const double entries = static_cast<double>(n * perUnit);
  state.counters["unsealed_per_s"] = entries / cpu[0];
  state.counters["sealed_per_s"] = entries / cpu[1];
  state.counters["ratio_cpu"] = cpu[0] / cpu[1];
  state.counters["ratio_wall"] = wall[0] / wall[1];
  state.SetItemsProcessed(n * perUnit * 2);
}
void BM_SealedInTurnsFastSave(benchmark::State& state) { SealedInTurns(state, false, false); }
BENCHMARK(BM_SealedInTurnsFastSave);
void BM_SealedInTurnsBatch(benchmark::State& state) { SealedInTurns(state, true, false); }
BENCHMARK(BM_SealedInTurnsBatch);

// Runs with FastSave off on SQLite and is compared with BM_RawSqliteOpenInsertClose.
void BM_LogWithoutFastSave(benchmark::State& state) {
  Server server("log_close", /*fastSave=*/false, /*postgres=*/false);
  kx::BStr text(u"Tank 1 high"), p1(u"P-1");
  for (auto _ : state) LogOne(server.logging(), text.get(), p1.get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWithoutFastSave);

// --- PostgreSQL ----------------------------------------------------------

PGconn* ConnectPg(const char* database) {
  // Splits KX_TEST_PG_SERVER at its last colon, so "/tmp:5432" gives host "/tmp" and port "5432".
  // A failed connection prints libpq's message and aborts.
  std::string server = PgServer();
  const size_t colon = server.rfind(':');
  const std::string host = server.substr(0, colon), port = server.substr(colon + 1);
  const char* keys[] = {"host", "port", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), database, nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "logging_bench: %s", PQerrorMessage(conn));
    std::abort();
  }
  return conn;
}

void BM_RawPostgresAutocommit(benchmark::State& state) {
  if (!PgServer()) return state.SkipWithError("KX_TEST_PG_SERVER is not set");
  // The table the server writes to, made by the server's first entry.
  std::u16string table;
  {
    // A first entry makes the server create its table. The setup server is destroyed at the
    // closing brace, so its session is discarded before the raw inserts start.
    Server server("pg_raw_setup", true, true);
    kx::BStr text(u"setup"), p1(u"");
    LogOne(server.logging(), text.get(), p1.get());
    table = server.CurrentPath();
  }
  PGconn* conn = ConnectPg("kx_bench");
  std::string sql = kInsert;
  // The name is "Logbook#" followed by CurrentPath. The 9 replaced characters are exactly the
  // quoted "Logbook".
  sql.replace(sql.find("\"Logbook\""), 9, "\"Logbook#" + kx::Utf16ToUtf8(table) + "\"");
  // Rewrites each ? in order as $1 to $12, the placeholder form PostgreSQL prepared statements
  // use.
  for (int n = 1, pos = 0; (pos = static_cast<int>(sql.find('?', static_cast<size_t>(pos)))) >= 0; ++n) {
    sql.replace(static_cast<size_t>(pos), 1, "$" + std::to_string(n));
  }
  // Prepared once under the name "ins"; each iteration only executes it.
  PQclear(PQprepare(conn, "ins", sql.c_str(), 0, nullptr));
  for (auto _ : state) {
    const double now = kxfmt::GetNowAsDate(false);
    double utc = now;
    kxfmt::LocalDateToUtc(now, &utc);
    // All parameters are sent in text form (null lengths and formats), so the dates go as ISO
    // strings.
    const std::string date = kx::Utf16ToUtf8(kxfmt::FormatIsoDateTime(now, false));
    const std::string utcDate = kx::Utf16ToUtf8(kxfmt::FormatIsoDateTime(utc, false));
    const char* values[] = {"5",   "1", "System",     date.c_str(),    "Tank 1 high",
                            "",    "P-1", "7",        "false",         "raw",
                            utcDate.c_str(), "station1"};
    PGresult* r = PQexecPrepared(conn, "ins", 12, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
    PQclear(r);
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPostgresAutocommit);

void BM_PostgresLogFastSave(benchmark::State& state) { LogFastSave(state, false, true); }
BENCHMARK(BM_PostgresLogFastSave);
void BM_PostgresLogFastSaveSealed(benchmark::State& state) { LogFastSave(state, true, true); }
BENCHMARK(BM_PostgresLogFastSaveSealed);
void BM_PostgresLogBatch(benchmark::State& state) { LogBatch(state, false, true); }
BENCHMARK(BM_PostgresLogBatch);
void BM_PostgresLogBatchSealed(benchmark::State& state) { LogBatch(state, true, true); }
BENCHMARK(BM_PostgresLogBatchSealed);
void BM_PostgresSealedInTurnsFastSave(benchmark::State& state) {
  SealedInTurns(state, false, true);
}
BENCHMARK(BM_PostgresSealedInTurnsFastSave);
void BM_PostgresSealedInTurnsBatch(benchmark::State& state) { SealedInTurns(state, true, true); }
BENCHMARK(BM_PostgresSealedInTurnsBatch);

void BM_PostgresLogWithoutFastSave(benchmark::State& state) {
  if (!PgServer()) return state.SkipWithError("KX_TEST_PG_SERVER is not set");
  Server server("pg_close", false, true);
  kx::BStr text(u"Tank 1 high"), p1(u"P-1");
  for (auto _ : state) LogOne(server.logging(), text.get(), p1.get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostgresLogWithoutFastSave);

// Collects entries per second of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records items_per_second under each benchmark name and, for the in-turns runs, the CPU and
  // wall ratios. Runs with errors are skipped, so a skipped PostgreSQL benchmark produces no ratio
  // line. Each batch of runs then goes to the console as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      auto cpu = run.counters.find("ratio_cpu"), wall = run.counters.find("ratio_wall");
      if (cpu != run.counters.end() && wall != run.counters.end()) {
        turns[run.benchmark_name()] = {cpu->second.value, wall->second.value};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, std::pair<double, double>> turns;  // CPU and wall ratios
};

// Prints nothing when the benchmark did not run or failed. BELOW GOAL is judged on the CPU ratio
// only.
void PrintTurns(const RatioReporter& r, const char* name, double goal) {
  auto t = r.turns.find(name);
  if (t == r.turns.end()) return;
  std::printf("%-36s sealed / unsealed in turns: CPU %.2f, wall %.2f (goal >= %.1f)%s\n", name,
              t->second.first, t->second.second, goal,
              t->second.first >= goal ? "" : "  BELOW GOAL");
}

// Prints only when both rates exist and the raw rate is positive, so the ratio never divides by
// zero.
void PrintRatio(const RatioReporter& r, const char* server, const char* raw, double goal) {
  auto s = r.rates.find(server), w = r.rates.find(raw);
  if (s == r.rates.end() || w == r.rates.end() || w->second <= 0) return;
  const double ratio = s->second / w->second;
  std::printf("%-32s %10.0f/s  vs %-28s %10.0f/s  ratio %.2f (goal >= %.1f)%s\n", server,
              s->second, raw, w->second, ratio, goal, ratio >= goal ? "" : "  BELOW GOAL");
}

// FORCE ends any other connections to the database, so the drop succeeds even if a connection from
// earlier is still open.
void DropBenchDatabase() {
  if (!PgServer()) return;
  PGconn* conn = ConnectPg("postgres");
  PQclear(PQexec(conn, "DROP DATABASE IF EXISTS kx_bench WITH (FORCE)"));
  PQfinish(conn);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Dropping before any benchmark runs means the PostgreSQL logbooks and the shared seal chain
  // start in an empty database, matching the fresh key file in BenchDir.
  DropBenchDatabase();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (server / raw engine, entries per second, same run):\n");
  PrintRatio(reporter, "BM_LogFastSave", "BM_RawSqliteAutocommit", 0.8);
  PrintRatio(reporter, "BM_LogBatch", "BM_RawSqliteOneTransaction", 0.8);
  PrintRatio(reporter, "BM_LogWithoutFastSave", "BM_RawSqliteOpenInsertClose", 0.5);
  PrintRatio(reporter, "BM_PostgresLogFastSave", "BM_RawPostgresAutocommit", 0.8);
  // The PostgreSQL run without FastSave is compared with the autocommit raw rate, because there is
  // no raw open-insert-close benchmark for PostgreSQL.
  PrintRatio(reporter, "BM_PostgresLogWithoutFastSave", "BM_RawPostgresAutocommit", 0.8);
  std::printf("\nSealing (sealed / unsealed Log, same run):\n");
  PrintRatio(reporter, "BM_LogFastSaveSealed", "BM_LogFastSave", 0.9);
  PrintRatio(reporter, "BM_LogBatchSealed", "BM_LogBatch", 0.9);
  PrintRatio(reporter, "BM_PostgresLogFastSaveSealed", "BM_PostgresLogFastSave", 0.9);
  PrintRatio(reporter, "BM_PostgresLogBatchSealed", "BM_PostgresLogBatch", 0.9);
  PrintTurns(reporter, "BM_SealedInTurnsFastSave", 0.9);
  PrintTurns(reporter, "BM_SealedInTurnsBatch", 0.9);
  PrintTurns(reporter, "BM_PostgresSealedInTurnsFastSave", 0.9);
  PrintTurns(reporter, "BM_PostgresSealedInTurnsBatch", 0.9);
  // Reported as an absolute rate, not as a ratio.
  auto close = reporter.rates.find("BM_LogWithoutFastSave");
  if (close != reporter.rates.end()) {
    std::printf("Log without FastSave: %.0f entries/s (goal > 5000)\n", close->second);
  }
  // Drops the database again and removes every store, so nothing is left behind after the run.
  DropBenchDatabase();
  std::filesystem::remove_all(BenchDir());
  return 0;
}
