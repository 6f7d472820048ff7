// Collection plan: the logbooks of a query over several are copied, each
// with its filter applied by its own engine, into one private store with an
// INSERT ... SELECT per logbook, and read back with one ORDER BY Date. The
// store is private to the query (an SQLite temporary database that only its
// connection sees, attaching one logbook file at a time; a PostgreSQL
// temporary table of the query's own session), so concurrent queries never
// share it, and nothing is left behind when a query is interrupted.
#include "history/log_query.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "config/logbook_settings.h"
#include "history/logbook_index.h"
#include "kx/bstr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/create_db.h"
#include "logbook/current_logbook.h"
#include "logbook/database_session.h"
#include "logbook/upgrade.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"

namespace kxls {
namespace {

// What a query needs of the settings, read once under the Logbook lock.
struct QuerySettings {
  std::u16string logPath;
  bool server = false;
  kxdb::StoreParams serverStore;
  StoreLayout layout = StoreLayout::kIdentifiers;
};

QuerySettings ReadSettings(const LogbookSettings& s) {
  NamedLockGuard lock(LogbookLock(), "GetLogEntries");
  QuerySettings q;
  q.logPath = s.LogPath;
  q.server = s.UseSqlServer;
  q.serverStore.databaseName = s.SqlDatabaseName;
  q.serverStore.server = s.DataServer;
  q.serverStore.user = s.DataServerUsername;
  q.serverStore.password = s.DataServerPassword;
  q.serverStore.timeoutSeconds = ConnectionTimeoutSeconds.load();
  q.layout = s.StorageWithNames ? StoreLayout::kNames : StoreLayout::kIdentifiers;
  return q;
}

kxdb::StoreParams FileStore(const QuerySettings& q, std::u16string_view name) {
  kxdb::StoreParams p;
  p.databaseName = q.logPath + u"/" + std::u16string(name) + u".KXL";
  p.timeoutSeconds = q.serverStore.timeoutSeconds;
  return p;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// s cut to width - 1 units, never between the halves of a surrogate pair.
std::u16string_view Cut(std::u16string_view s, size_t width) {
  if (s.size() < width) return s;
  size_t n = width - 1;
  if (n > 0 && IsHighSurrogate(s[n - 1])) --n;
  return s.substr(0, n);
}


// Text numbers of keys, asked of the text server once per key and query.
class TextKeys {
 public:
  explicit TextKeys(kx::ComPtr<IKXTextServer2> server) : server_(std::move(server)) {}
  bool connected() const { return static_cast<bool>(server_); }
  LONG Lookup(const std::u16string& key) {
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    LONG id = 0;
    kx::BStr k(key);
    if (FAILED(server_->LookupTextKey(k.get(), kTextKeyGroup, &id))) id = 0;
    cache_.emplace(key, id);
    return id;
  }

 private:
  kx::ComPtr<IKXTextServer2> server_;
  std::unordered_map<std::u16string, LONG> cache_;
};

// Catalogue numbers of the names of name-based entries, looked up once per
// name and query.
class CatalogueIds {
 public:
  explicit CatalogueIds(Catalogue& catalogue) : catalogue_(catalogue) {}
  int32_t Category(std::u16string_view name) {
    auto [it, added] = categories_.try_emplace(std::u16string(name), 0);
    if (added) {
      NamedLockGuard lock(LogbookLock(), "ReadLogEntries");
      it->second = catalogue_.FindCategory(name);
    }
    return it->second;
  }
  int32_t Event(int32_t catId, std::u16string_view name) {
    auto [it, added] = events_.try_emplace({catId, std::u16string(name)}, 0);
    if (added) {
      NamedLockGuard lock(LogbookLock(), "ReadLogEntries");
      it->second = catalogue_.FindEvent2(catId, name);
    }
    return it->second;
  }

 private:
  Catalogue& catalogue_;
  std::unordered_map<std::u16string, int32_t> categories_;
  std::map<std::pair<int32_t, std::u16string>, int32_t> events_;
};

// How the rows of a statement are turned into entries.
struct RowReader {
  StoreLayout layout;
  TextKeys& keys;
  CatalogueIds& catalogue;
  std::u16string_view logbookName;             // one logbook: every row's name
  const std::vector<std::u16string>* sources;  // collected: names by the last column
  std::u16string text;                         // scratch

  LogEntryFields Fields(const kxdb::Row& r) {
    LogEntryFields e;
    const bool ids = layout == StoreLayout::kIdentifiers;
    const size_t sortBuffer = ids ? 10 : 11;
    e.logId = static_cast<int32_t>(kxdb::AsInt(r[0]));
    e.user = Cut(kxdb::AsText(r[3]), kReadWidthUser);
    e.timeStamp = kxdb::DateOf(r[4]);
    e.param2 = static_cast<int32_t>(kxdb::AsInt(r[ids ? 8 : 9]));
    e.hasNotes = kxdb::AsInt(r[ids ? 9 : 10]) != 0;
    e.machine = Cut(kxdb::AsText(r[ids ? 12 : 13]), kReadWidthMachine);
    e.param1 = Cut(kxdb::AsText(r[ids ? 7 : 8]), kReadWidthShort);
    if (sources) {
      e.historicalFilename = Cut(kxdb::AsText(r[sortBuffer]), kReadWidthShort);
      // Rows of older logbooks may carry no name of their own.
      const int64_t source = kxdb::AsInt(r.back());
      if (e.historicalFilename.empty() && source >= 0 &&
          static_cast<size_t>(source) < sources->size()) {
        e.historicalFilename = Cut((*sources)[static_cast<size_t>(source)], kReadWidthShort);
      }
    } else {
      e.historicalFilename = Cut(logbookName, kReadWidthShort);
    }
    if (ids) {
      e.catId = static_cast<int32_t>(kxdb::AsInt(r[1]));
      e.event = static_cast<int32_t>(kxdb::AsInt(r[2]));
      const std::u16string_view textId = Cut(kxdb::AsText(r[6]), kReadWidthShort);
      e.text = !textId.empty() ? textId : Cut(kxdb::AsText(r[5]), kReadWidthIdText);
      return e;
    }
    e.catId = catalogue.Category(Cut(kxdb::AsText(r[1]), kReadWidthShort));
    e.event = catalogue.Event(e.catId, Cut(kxdb::AsText(r[2]), kReadWidthShort));
    e.text = NameBasedText(Cut(kxdb::AsText(r[5]), kReadWidthLongText),
                           Cut(kxdb::AsText(r[6]), kReadWidthLongText),
                           Cut(kxdb::AsText(r[7]), kReadWidthLongText));
    return e;
  }

  // A text key the text server knows becomes a "$" reference with its
  // parameters, for the client to resolve in its own language; without a
  // text server the text is returned as stored.
  std::u16string_view NameBasedText(std::u16string_view stored, std::u16string_view textName,
                                    std::u16string_view textParams) {
    if (textName.empty() || !keys.connected()) return stored;
    std::u16string key(textName);
    if (key.front() != u'@') key.insert(key.begin(), u'@');
    const LONG n = keys.Lookup(key);
    if (n == 0) return stored;
    text = u"$" + kx::Utf8ToUtf16(std::to_string(n));
    if (!textParams.empty()) {
      text += ConvertTextParams(textParams, [this](const std::u16string& k) { return keys.Lookup(k); });
    }
    text.resize(Cut(text, kReadWidthLongText).size());
    return text;
  }
};

// Runs the statement and appends its entries. The builder is emptied when
// the statement fails, so a retry starts afresh.
kx::Status ReadLogEntries(kxdb::Connection& conn, const std::u16string& sql,
                          std::span<const kxdb::Value> params, RowReader& reader,
                          LogEntryArrayBuilder& out) {
  WriteStatementFile(sql);
  bool memory = true;
  kx::Status status = conn.QueryEach(sql, params, [&](const kxdb::Row& row) {
    memory = out.Append(reader.Fields(row));
    return memory;
  });
  if (!memory) return kx::Status::FromHResult(E_OUTOFMEMORY, "no memory for the entries");
  if (!status.ok()) out.Clear();  // nothing half-read is kept (nor leaked)
  return status;
}

size_t Finish(LogEntryArrayBuilder& builder, LogEntryArrays* arrays) {
  const size_t count = builder.count();
  if (count > 0) *arrays = builder.Release();
  return count;
}

// A logbook that exists but cannot be read: said once per query, with the
// store's own words.
void ReportUnreadable(std::u16string_view name, const kx::Status& failure) {
  ReportText(5, "logbook \"%s\" cannot be read; the query gives no entries",
             kx::Utf16ToUtf8(name).c_str());
  DescribeStoreErrors(failure);
}

kx::Status ReadOneLogbook(const QuerySettings& q, const LogFilter& filter, std::u16string_view name,
                          RowReader& reader, LogEntryArrayBuilder& builder, LogEntryArrays* arrays,
                          size_t* count) {
  *count = 0;
  const kxdb::StoreParams params = q.server ? q.serverStore : FileStore(q, name);
  // A logbook that does not exist has no entries; one that exists and
  // cannot be read is a failure.
  if (!q.server && !kx::Env::Default()->FileExists(kx::Utf16ToUtf8(params.databaseName))) {
    return kx::Status::OK();
  }
  std::unique_ptr<kxdb::Connection> conn;
  if (kx::Status opened = kxdb::OpenStore(params, false, &conn); !opened.ok()) {
    ReportUnreadable(name, opened);
    return opened;
  }
  const std::u16string entryTable = q.server ? EntryTableName(name) : u"Logbook";
  if (q.server) {
    bool exists = false;
    if (conn->TableExists(entryTable, &exists).ok() && !exists) return kx::Status::OK();
  }
  const std::u16string table = conn->dialect().QuoteIdentifier(entryTable);
  std::u16string sql = filter.Select(table);
  // A file gives its rows in ID order; a server table in whatever order its
  // pages hold them (a changed row, such as one that got a note, moves), so
  // the server is asked for the file's order.
  if (q.server) sql += u" ORDER BY " + conn->dialect().QuoteIdentifier(u"ID");
  kx::Status status = ReadLogEntries(*conn, sql, filter.params, reader, builder);
  if (!status.ok() && status.code() != kx::Status::Code::kOutOfMemory && !q.server) {
    // An older logbook lacks UTCDate and Machine: it gains them and is read again.
    AddMissingEntryColumns(*conn);
    status = ReadLogEntries(*conn, sql, filter.params, reader, builder);
  }
  if (!status.ok()) {
    if (status.code() != kx::Status::Code::kOutOfMemory) ReportUnreadable(name, status);
    return status;
  }
  *count = Finish(builder, arrays);
  return kx::Status::OK();
}

// The columns of the collection, in the order the query's column list gives
// them, with their server types.
struct CollectedColumn {
  std::u16string_view name;
  std::u16string_view serverType;
};
std::vector<CollectedColumn> CollectedColumns(StoreLayout layout) {
  if (layout == StoreLayout::kIdentifiers) {
    return {{u"ID", u"integer"},        {u"CatID", u"integer"},       {u"Event", u"integer"},
            {u"User", u"text"},         {u"Date", u"timestamp(3)"},   {u"Text", u"text"},
            {u"TextID", u"text"},       {u"Param1", u"text"},         {u"Param2", u"integer"},
            {u"HasNotes", u"boolean"},  {u"SortBuffer", u"text"},     {u"UTCDate", u"timestamp(3)"},
            {u"Machine", u"text"}};
  }
  return {{u"ID", u"integer"},       {u"CategoryName", u"text"},   {u"EventName", u"text"},
          {u"User", u"text"},        {u"Date", u"timestamp(3)"},   {u"Text", u"text"},
          {u"TextName", u"text"},    {u"TextParams", u"text"},     {u"Param1", u"text"},
          {u"Param2", u"integer"},   {u"HasNotes", u"boolean"},    {u"SortBuffer", u"text"},
          {u"UTCDate", u"timestamp(3)"}, {u"Machine", u"text"}};
}

constexpr std::u16string_view kSourceColumn = u"KxSource";
constexpr std::u16string_view kSequenceColumn = u"KxSeq";

kx::Status CollectLogbooks(const QuerySettings& q, const LogFilter& filter,
                           const std::vector<std::u16string>& names, RowReader& reader,
                           LogEntryArrayBuilder& builder, LogEntryArrays* arrays, size_t* count) {
  *count = 0;
  std::unique_ptr<kxdb::Connection> conn;
  kx::Status status =
      q.server ? kxdb::OpenStore(q.serverStore, false, &conn) : kxdb::OpenPrivateStore(&conn);
  const std::u16string where = q.server ? q.serverStore.databaseName : u"(temporary)";
  if (!status.ok()) {
    ReportMessage(5, MSG_CANNOT_CREATE_SERVER, {MessageInsert(where)});
    return status;
  }
  const kxdb::Dialect& d = conn->dialect();
  const std::u16string store = q.server ? d.QuoteIdentifier(u"kx_collected")
                                        : u"main." + d.QuoteIdentifier(u"collected");
  std::u16string columns, create;
  for (const CollectedColumn& c : CollectedColumns(q.layout)) {
    columns += d.QuoteIdentifier(c.name) + u", ";
    create += d.QuoteIdentifier(c.name) + (q.server ? u" " + std::u16string(c.serverType) : u"") + u", ";
  }
  columns += d.QuoteIdentifier(kSourceColumn);
  create += d.QuoteIdentifier(kSourceColumn) + (q.server ? u" integer" : u"");
  // Ties in Date keep index order, then the order each logbook gave.
  std::u16string order = u" ORDER BY " + d.QuoteIdentifier(u"Date") + u", " +
                         d.QuoteIdentifier(kSourceColumn) + u", ";
  if (q.server) {
    create += u", " + d.QuoteIdentifier(kSequenceColumn) + u" bigint GENERATED ALWAYS AS IDENTITY";
    order += d.QuoteIdentifier(kSequenceColumn);
  } else {
    order += u"rowid";
  }
  status = conn->Execute((q.server ? u"CREATE TEMPORARY TABLE " : u"CREATE TABLE ") + store +
                         u" (" + create + u")");
  if (!status.ok()) {
    ReportMessage(5, MSG_CANNOT_CREATE_SERVER, {MessageInsert(where)});
    return status;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::u16string table;
    const kxdb::StoreParams file = FileStore(q, names[i]);
    if (q.server) {
      table = d.QuoteIdentifier(EntryTableName(names[i]));
    } else {
      // The logbook must be a regular file of the log directory, as when it
      // is opened on its own.
      kx::Env::FileStat st;
      if (!kx::Env::Default()->LinkStat(kx::Utf16ToUtf8(file.databaseName), &st).ok() ||
          st.kind != kx::Env::FileStat::Kind::kRegular) {
        continue;
      }
      const kxdb::Value path[] = {kxdb::AttachName(file.databaseName)};
      if (kx::Status attached = conn->Execute(u"ATTACH DATABASE ? AS lb", path); !attached.ok()) {
        ReportUnreadable(names[i], attached);
        return attached;
      }
      table = u"lb." + d.QuoteIdentifier(u"Logbook");
    }
    const std::u16string insert = u"INSERT INTO " + store + u" (" + columns + u") SELECT " +
                                  filter.selectList.Fill(table) + u", " +
                                  kx::Utf8ToUtf16(std::to_string(i)) + u" FROM " +
                                  filter.from.Fill(table) + filter.where;
    status = conn->Execute(insert, filter.params);
    if (!status.ok() && !q.server) {
      // An older logbook gains UTCDate and Machine and is copied again.
      conn->Execute(u"DETACH DATABASE lb");
      std::unique_ptr<kxdb::Connection> old;
      if (kxdb::OpenStore(file, false, &old).ok()) AddMissingEntryColumns(*old);
      old.reset();
      const kxdb::Value path[] = {kxdb::AttachName(file.databaseName)};
      status = conn->Execute(u"ATTACH DATABASE ? AS lb", path);
      if (status.ok()) status = conn->Execute(insert, filter.params);
    }
    if (!status.ok()) {
      // Damaged, or a server table gone since the index listed it: the
      // query fails rather than leave its entries out unsaid.
      if (!q.server) {
        if (kx::Status left = kxdb::UnreadableLeftLog(file.databaseName); !left.ok()) {
          status = left;
        }
      }
      ReportUnreadable(names[i], status);
      if (!q.server) conn->Execute(u"DETACH DATABASE lb");
      if (q.server) conn->Execute(u"DROP TABLE IF EXISTS " + store);
      return status;
    }
    if (!q.server) conn->Execute(u"DETACH DATABASE lb");
  }
  reader.sources = &names;
  const std::u16string select = u"SELECT " + columns + u" FROM " + store + order;
  status = ReadLogEntries(*conn, select, {}, reader, builder);
  if (q.server) conn->Execute(u"DROP TABLE IF EXISTS " + store);
  if (!status.ok()) {
    if (status.code() != kx::Status::Code::kOutOfMemory) ReportUnreadable(where, status);
    return status;
  }
  *count = Finish(builder, arrays);
  return kx::Status::OK();
}

std::mutex statementFileMu;

}  // namespace

std::string StatementFilePath() {
  if (const char* set = std::getenv("KX_SQL_FILE")) return set;
  kx::Env* env = kx::Env::Default();
  std::string state = env->GetEnvVar("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = env->GetEnvVar("HOME");
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/kestrix/SQL.txt";
}

void WriteStatementFile(std::u16string_view statement) {
  const std::string path = StatementFilePath();
  if (path.empty()) return;
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + statement.size() * 2);
  for (char16_t c : statement) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  std::lock_guard<std::mutex> lock(statementFileMu);  // one whole statement at a time
  kx::Env* env = kx::Env::Default();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) env->CreateDirectories(path.substr(0, slash));
  // Replaced whole (never written through a link planted at the path), and
  // readable only by the account: a statement may hold user names.
  kx::Env::WriteOptions options;
  options.newMode = 0600;
  options.sync = false;
  env->WriteFileAtomic(path, bytes, options);
}

kx::Status LogQuery::GetLogEntries(const LogFilter& filter, std::u16string_view name, DATE from,
                                   DATE to, const WantedArrays& wanted, LogEntryArrays* arrays,
                                   size_t* count) {
  *count = 0;
  {
    NamedLockGuard lock(LogbookLock(), "GetLogEntries");
    logbook_.CloseLogbook();
  }
  const QuerySettings q = ReadSettings(host_.settings());
  TextKeys keys(host_.textServer());
  CatalogueIds catalogue(host_.catalogue());
  RowReader reader{q.layout, keys, catalogue, name, nullptr, {}};
  LogEntryArrayBuilder builder(wanted);
  if (!name.empty()) {
    if (!index_.CheckClientLogbookName(name, "GetLogData")) return kx::Status::OK();
    return ReadOneLogbook(q, filter, name, reader, builder, arrays, count);
  }
  const std::vector<std::u16string> names = index_.EnumIndexedLogFiles(from, to);
  if (names.empty()) return kx::Status::OK();
  if (names.size() == 1) {
    reader.logbookName = names[0];
    return ReadOneLogbook(q, filter, names[0], reader, builder, arrays, count);
  }
  return CollectLogbooks(q, filter, names, reader, builder, arrays, count);
}

}  // namespace kxls
