// Durability: FlushFileBuffers is about flushing files; a server store's
// commit stays durable in every mode. The session leaves synchronous_commit
// to the server, whose default returns from a commit only once its log is on
// disk, so an entry the server confirmed survives a crash of the database
// server too.
#include "store/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kx/calendar.h"
#include "kx/utf.h"
#include "store/sqlite_store.h"
#include "store/store_errors.h"

namespace kxdb {
namespace {

// Type OIDs of the columns read back as numbers, booleans and dates.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

// The password never leaves the connection: every text that goes into an
// error record has it replaced.
std::string Scrub(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (size_t pos = text.find(password); pos != std::string::npos;
       pos = text.find(password, pos + 3)) {
    text.replace(pos, password.size(), "***");
  }
  return text;
}

std::string TrimTrailingNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The server's notices and warnings ("relation ... already exists,
// skipping") go to the trace; libpq's default prints them on the host's
// stderr.
void TraceNotice(void*, const char* message) {
  Notice("PostgreSQL " + TrimTrailingNewline(message ? message : ""));
}

class PostgresDialect final : public Dialect {
 public:
  bool IsServer() const override { return true; }
  std::u16string QuoteIdentifier(std::u16string_view name) const override {
    return QuoteSqlIdentifier(name);
  }
  std::u16string QuoteLiteral(std::u16string_view value) const override {
    // standard_conforming_strings is on for every session: a backslash is
    // an ordinary character inside '...'.
    return QuoteSqlLiteral(value);
  }
  std::u16string_view TableExistsQuery() const override {
    return u"SELECT 1 FROM information_schema.tables "
           u"WHERE table_schema = current_schema() AND table_name = ?";
  }
  // timestamp(3): the date is bound as text rounded to the millisecond.
  DATE StoredDate(DATE date) const override {
    DATE stored = date;
    return RoundTrip(date, &stored) ? stored : date;
  }
  // By the type TableColumnTypes gives (information_schema's data_type, a
  // timestamp with its precision); any other type promises nothing.
  int StorageClassOf(std::u16string_view type) const override {
    if (type == u"integer" || type == u"bigint" || type == u"smallint") return kInteger;
    if (type == u"character varying" || type == u"text") return kText;
    if (type == u"timestamp without time zone(3)") return kTimestamp;
    if (type == u"bytea") return kBytes;
    if (type == u"boolean") return kBool;
    return 0;
  }
  // Text goes through UTF-8 and is cut at a NUL; a date is rounded to the
  // millisecond, or NULL without a calendar date; an integer out of the
  // column's range fails the insert rather than change.
  bool StoredValue(int storageClass, const Value& v, Value* stored) const override {
    if (std::holds_alternative<std::monostate>(v)) {
      *stored = v;
      return storageClass != 0;
    }
    if (std::holds_alternative<int64_t>(v)) {
      *stored = v;
      return storageClass == kInteger;
    }
    if (std::holds_alternative<bool>(v)) {
      *stored = v;
      return storageClass == kBool;
    }
    if (const auto* s = std::get_if<std::u16string>(&v)) {
      if (storageClass != kText || !TextKeptAsBound(*s)) return false;
      *stored = v;
      return true;
    }
    if (const auto* date = std::get_if<Date>(&v)) {
      if (storageClass != kTimestamp) return false;
      kx::DateParts parts;
      if (!kx::DateToParts(date->value, &parts)) {
        *stored = std::monostate{};
      } else {
        DATE kept = 0;
        if (!RoundTrip(date->value, &kept)) return false;
        *stored = Date{kept};
      }
      return true;
    }
    if (std::holds_alternative<Blob>(v)) {
      *stored = v;
      return storageClass == kBytes;
    }
    return false;
  }

 private:
  enum : int { kInteger = 1, kText, kTimestamp, kBytes, kBool };
  // A date through the timestamp text it is bound as, and back.
  static bool RoundTrip(DATE date, DATE* kept) {
    return TimestampTextToDate(DateToTimestampText(date), kept);
  }
};

// Text-format parameters, kept alive for the call.
struct ParamTexts {
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
};

ParamTexts ToTexts(std::span<const Value> params) {
  ParamTexts out;
  out.texts.resize(params.size());
  out.pointers.resize(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    std::string& t = out.texts[i];
    if (std::holds_alternative<std::monostate>(v)) continue;  // NULL
    if (const auto* n = std::get_if<int64_t>(&v)) {
      t = std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      t = buf;
    } else if (const auto* s = std::get_if<std::u16string>(&v)) {
      t = kx::Utf16ToUtf8(StoredText(*s));
    } else if (const auto* date = std::get_if<Date>(&v)) {
      kx::DateParts parts;
      if (!kx::DateToParts(date->value, &parts)) continue;  // no calendar date: NULL
      t = DateToTimestampText(date->value);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      t = *b ? "true" : "false";
    } else if (const auto* blob = std::get_if<Blob>(&v)) {
      // bytea's text input: "\x" and two hex digits a byte.
      static constexpr char kDigits[] = "0123456789abcdef";
      t = "\\x";
      for (unsigned char c : blob->bytes) {
        t += kDigits[c >> 4];
        t += kDigits[c & 15];
      }
    }
    out.pointers[i] = t.c_str();
  }
  return out;
}

Value Cell(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  const char* text = PQgetvalue(res, row, col);
  switch (PQftype(res, col)) {
    case kInt2:
    case kInt4:
    case kInt8:
      return int64_t{std::strtoll(text, nullptr, 10)};
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return std::strtod(text, nullptr);
    case kBool:
      return text[0] == 't';
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      DATE date = 0;
      if (TimestampTextToDate(text, &date)) return Date{date};
      break;
    }
    case kBytea: {
      // The hex output form: "\x" and two digits a byte.
      const int n = PQgetlength(res, row, col);
      if (n >= 2 && text[0] == '\\' && text[1] == 'x' && n % 2 == 0) {
        auto digit = [](char c) {
          return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        };
        Blob b;
        b.bytes.reserve(static_cast<size_t>(n - 2) / 2);
        for (int i = 2; i < n; i += 2) {
          b.bytes.push_back(static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1])));
        }
        return b;
      }
      break;
    }
    default:
      break;
  }
  return kx::Utf8ToUtf16(text);
}

class PostgresConnection;

class PostgresStatement final : public Statement {
 public:
  PostgresStatement(PostgresConnection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  ~PostgresStatement() override;
  kx::Status Execute(std::span<const Value> params) override;
  kx::Status Query(std::span<const Value> params, std::vector<Row>* rows) override;

 private:
  PostgresConnection* conn_;
  std::string name_;
};

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(PGconn* conn, std::string password)
      : conn_(conn), password_(std::move(password)) {}
  ~PostgresConnection() override {
    PQfinish(conn_);
    std::fill(password_.begin(), password_.end(), '\0');
  }

  const Dialect& dialect() const override { return dialect_; }
  bool Broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

  // information_schema.columns: each column's name and, when asked, its
  // data_type (a timestamp's with its precision: "timestamp without time
  // zone(3)").
  kx::Status TableColumnTypes(std::u16string_view table, std::vector<std::u16string>* columns,
                              std::vector<std::u16string>* types) override {
    columns->clear();
    if (types) types->clear();
    std::vector<Row> rows;
    Value name = std::u16string(table);
    kx::Status st = Query(
        u"SELECT column_name::text, CASE WHEN data_type LIKE 'timestamp%' "
        u"THEN data_type || '(' || datetime_precision || ')' "
        u"ELSE data_type END::text FROM information_schema.columns "
        u"WHERE table_schema = current_schema() AND table_name = ? "
        u"ORDER BY ordinal_position",
        std::span<const Value>(&name, 1), &rows);
    if (!st.ok()) return st;
    for (const Row& row : rows) {
      if (row.size() == 2 && std::holds_alternative<std::u16string>(row[0])) {
        columns->push_back(std::get<std::u16string>(row[0]));
        if (types) {
          const auto* type = std::get_if<std::u16string>(&row[1]);
          types->push_back(type ? *type : u"");
        }
      }
    }
    if (columns->empty()) {
      return kx::Status::FromRecord(
          kx::Status::Code::kNoSuchTable,
          {"PostgreSQL", "relation \"" + kx::Utf16ToUtf8(table) + "\" does not exist", "42P01", 0});
    }
    return kx::Status::OK();
  }
  // Single-row mode: libpq hands over one row at a time instead of holding
  // the whole result.
  kx::Status QueryEach(std::u16string_view sql, std::span<const Value> params,
                       const RowVisitor& each) override {
    std::string text = NumberParameterMarkers(kx::Utf16ToUtf8(sql));
    ParamTexts texts = ToTexts(params);
    if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                           texts.pointers.data(), nullptr, nullptr, 0)) {
      return Check(nullptr);
    }
    PQsetSingleRowMode(conn_);
    kx::Status st;
    bool wanted = true;
    Row row;
    while (PGresult* res = PQgetResult(conn_)) {
      const ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_SINGLE_TUPLE) {
        if (wanted) {
          const int cols = PQnfields(res);
          row.resize(static_cast<size_t>(cols));
          for (int c = 0; c < cols; ++c) row[static_cast<size_t>(c)] = Cell(res, 0, c);
          wanted = each(row);
        }
      } else if (st.ok()) {
        st = Check(res);  // the final result, or the error that ended the rows
      }
      PQclear(res);  // rows after a stop are drained: the connection is reused
    }
    return st;
  }
  kx::Status Prepare(std::u16string_view sql, std::unique_ptr<Statement>* out) override {
    std::string name = "kx_stmt_" + std::to_string(++statements_);
    std::string text = NumberParameterMarkers(kx::Utf16ToUtf8(sql));
    PGresult* res = PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr);
    kx::Status st = Check(res);
    PQclear(res);
    if (!st.ok()) return st;
    *out = std::make_unique<PostgresStatement>(this, std::move(name));
    return kx::Status::OK();
  }

  kx::Status ExecutePrepared(const std::string& name, std::span<const Value> params) {
    ParamTexts texts = ToTexts(params);
    PGresult* res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                   texts.pointers.data(), nullptr, nullptr, 0);
    kx::Status st = Check(res);
    PQclear(res);
    return st;
  }

  kx::Status QueryPrepared(const std::string& name, std::span<const Value> params,
                           std::vector<Row>* rows) {
    rows->clear();
    ParamTexts texts = ToTexts(params);
    PGresult* res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                   texts.pointers.data(), nullptr, nullptr, 0);
    kx::Status st = Check(res);
    if (st.ok()) {
      const int n = PQntuples(res), cols = PQnfields(res);
      rows->reserve(static_cast<size_t>(n));
      for (int r = 0; r < n; ++r) {
        Row& row = rows->emplace_back();
        row.reserve(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(Cell(res, r, c));
      }
    }
    PQclear(res);
    return st;
  }

  void Deallocate(const std::string& name) {
    if (PQstatus(conn_) != CONNECTION_OK) return;
    std::string sql = "DEALLOCATE " + name;
    PQclear(PQexec(conn_, sql.c_str()));
  }

  // The records of a failed result (or of a lost connection), and its code.
  kx::Status Check(const PGresult* res) {
    ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
      return kx::Status::OK();
    }
    std::string state, message;
    if (res) {
      const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      if (s) state = s;
      const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
      message = primary ? primary : TrimTrailingNewline(PQresultErrorMessage(res));
      if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) {
        message += std::string(" (") + detail + ")";
      }
    }
    if (message.empty()) message = TrimTrailingNewline(PQerrorMessage(conn_));
    if (state.empty() && PQstatus(conn_) != CONNECTION_OK) state = "08006";  // connection lost
    const kx::Status::Code code = SqlStateStatusCode(state);
    return kx::Status::FromRecord(code,
                                  {"PostgreSQL", Scrub(message, password_), std::move(state), 0});
  }

 private:
  // With parameters: one statement through PQexecParams; without, the text
  // as written (it may hold several statements).
  kx::Status Run(std::u16string_view sql, std::span<const Value> params,
                 std::vector<Row>* rows) override {
    std::string utf8 = kx::Utf16ToUtf8(sql);
    PGresult* res = nullptr;
    if (params.empty()) {
      res = PQexec(conn_, utf8.c_str());
    } else {
      std::string text = NumberParameterMarkers(utf8);
      ParamTexts texts = ToTexts(params);
      res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                         texts.pointers.data(), nullptr, nullptr, 0);
    }
    kx::Status st = Check(res);
    if (st.ok() && rows && PQresultStatus(res) == PGRES_TUPLES_OK) {
      int n = PQntuples(res), cols = PQnfields(res);
      rows->reserve(static_cast<size_t>(n));
      for (int r = 0; r < n; ++r) {
        Row row;
        row.reserve(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(Cell(res, r, c));
        rows->push_back(std::move(row));
      }
    }
    PQclear(res);
    return st;
  }

  PGconn* conn_;
  std::string password_;
  PostgresDialect dialect_;
  uint64_t statements_ = 0;
};

PostgresStatement::~PostgresStatement() { conn_->Deallocate(name_); }

kx::Status PostgresStatement::Execute(std::span<const Value> params) {
  return conn_->ExecutePrepared(name_, params);
}

kx::Status PostgresStatement::Query(std::span<const Value> params, std::vector<Row>* rows) {
  return conn_->QueryPrepared(name_, params, rows);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits the server part of DataServer: "host", "host:port", "[v6]",
// "[v6]:port", "/socket/dir" or "/socket/dir:port", where a port is all
// digits. An IPv6 address without brackets is a host without a port. Any
// other text stays the host as written, so the connection fails naming it.
void SplitServer(const std::string& server, std::string* host, std::string* port) {
  *host = server;
  port->clear();
  if (!server.empty() && server[0] == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos) return;
    const std::string_view rest = std::string_view(server).substr(close + 1);
    if (rest.empty() || (rest[0] == ':' && AllDigits(rest.substr(1)))) {
      *host = server.substr(1, close - 1);
      if (!rest.empty()) *port = std::string(rest.substr(1));
    }
    return;
  }
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos || !AllDigits(std::string_view(server).substr(colon + 1))) return;
  std::string head = server.substr(0, colon);
  if (head.find(':') != std::string::npos && head[0] != '/') return;  // a bare IPv6 address
  *host = std::move(head);
  *port = server.substr(colon + 1);
}

}  // namespace

std::string NumberParameterMarkers(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int next = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {  // a doubled quote re-enters at once
      size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '?') {
      out += '$' + std::to_string(++next);
    } else {
      out += c;
    }
  }
  return out;
}

std::string DateToTimestampText(DATE date) {
  kx::DateParts p;
  if (!kx::DateToParts(date, &p)) return "1899-12-30 00:00:00.000";
  int64_t millis = (p.micros + 500) / 1000;
  if (millis >= 86400000) {  // rounded up into the next day
    kx::DateToParts(std::floor(date) + 1.0, &p);
    millis = 0;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                static_cast<int>(millis / 3600000), static_cast<int>(millis / 60000 % 60),
                static_cast<int>(millis / 1000 % 60), static_cast<int>(millis % 1000));
  return buf;
}

bool TimestampTextToDate(std::string_view text, DATE* date) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string t(text);
  int used = 0;
  if (std::sscanf(t.c_str(), "%d-%d-%d%n", &y, &mo, &d, &used) != 3) return false;
  int64_t micros = 0;
  size_t pos = static_cast<size_t>(used);
  if (pos < t.size() && (t[pos] == ' ' || t[pos] == 'T')) {
    int more = 0;
    if (std::sscanf(t.c_str() + pos + 1, "%d:%d:%d%n", &h, &mi, &s, &more) != 3) return false;
    pos += 1 + static_cast<size_t>(more);
    micros = ((h * 60LL + mi) * 60 + s) * 1000000;
    if (pos < t.size() && t[pos] == '.') {  // up to six fraction digits
      int64_t scale = 100000;
      for (++pos; pos < t.size() && isdigit(static_cast<unsigned char>(t[pos])); ++pos) {
        micros += (t[pos] - '0') * scale;
        scale /= 10;
      }
    }
  }
  *date = kx::DateFromParts(y, mo, d, micros);
  return true;
}

std::vector<std::pair<std::string, std::string>> ServerConnectionKeywords(
    const StoreParams& params, std::u16string_view database) {
  std::vector<std::pair<std::string, std::string>> keywords;
  std::string host, port;
  SplitServer(kx::Utf16ToUtf8(params.server), &host, &port);
  if (!host.empty()) keywords.emplace_back("host", host);
  if (!port.empty()) keywords.emplace_back("port", port);
  keywords.emplace_back("dbname", database.empty() ? "postgres" : kx::Utf16ToUtf8(database));
  // An empty user name is the operating system's authentication, even when a
  // password is configured.
  if (!params.user.empty()) keywords.emplace_back("user", kx::Utf16ToUtf8(params.user));
  const int32_t t = params.timeoutSeconds;
  if (t > 0) keywords.emplace_back("connect_timeout", std::to_string(t));
  // A server that dies or drops off the network never answers again: without
  // keepalives an idle session would notice only after the system's two
  // hours, and a commit in flight only after the retransmissions give up
  // (about a quarter of an hour). With a time-out, both give up after about
  // that long: probes start after t/2 idle seconds and three of them, t/6
  // apart, go unanswered; unacknowledged data is dropped after t seconds.
  // (A socket directory has no TCP; libpq ignores these there.)
  keywords.emplace_back("keepalives", "1");
  if (t > 0) {
    keywords.emplace_back("keepalives_idle", std::to_string(std::max(1, t / 2)));
    keywords.emplace_back("keepalives_interval", std::to_string(std::max(1, t / 6)));
    keywords.emplace_back("keepalives_count", "3");
    keywords.emplace_back("tcp_user_timeout", std::to_string(int64_t{t} * 1000));
  }
  keywords.emplace_back("application_name", "kestrix-logserver");
  keywords.emplace_back("client_encoding", "UTF8");
  std::string options = "-c DateStyle=ISO -c standard_conforming_strings=on";
  if (params.readOnly) options += " -c default_transaction_read_only=on";
  keywords.emplace_back("options", options);
  return keywords;
}

kx::Status OpenPostgresStore(const StoreParams& params, std::u16string_view database,
                             std::unique_ptr<Connection>* out) {
  out->reset();
  const std::vector<std::pair<std::string, std::string>> keywords =
      ServerConnectionKeywords(params, database);
  std::string password = params.user.empty() ? std::string() : kx::Utf16ToUtf8(params.password);
  // The pointers refer to strings that live until the connect call returns.
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : keywords) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  if (!params.user.empty()) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    std::string message =
        conn ? TrimTrailingNewline(PQerrorMessage(conn)) : std::string("out of memory");
    PQfinish(conn);
    kx::Status failed = kx::Status::FromRecord(
        kx::Status::Code::kIoError, {"PostgreSQL", Scrub(message, password), "08001", 0});
    std::fill(password.begin(), password.end(), '\0');
    return failed;
  }
  PQsetNoticeProcessor(conn, &TraceNotice, nullptr);
  *out = std::make_unique<PostgresConnection>(conn, std::move(password));
  return kx::Status::OK();
}

}  // namespace kxdb
