/*
 * Builds the SQL statement of a log query in either the file engine's form or the server engine's
 * form: the column list, the FROM clause with places for the entry table, and a WHERE clause whose
 * text values are bound as parameters. BuildLogFilter writes the columns first and clamps the
 * counts. It then writes either category/event pairs or a category list, followed by user, machine
 * and time range. Each condition goes through a Writer, which opens it with WHERE or AND and
 * pushes each parameter in the order its "?" marker appears.
 */
#include "history/filter_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "format/date_time.h"
#include "kx/utf.h"
#include "store/sqlite_store.h"

namespace kxls {
namespace {

// A condition that selects no row: what a filter that names nothing means.
constexpr std::u16string_view kNothing = u" (1 = 0)";

// Both engines read ASCII letters of user and machine ignoring case. SQLite's
// NOCASE folds only A-Z, so PostgreSQL folds exactly those too: both give the
// same rows, and "müller" still differs from "MÜLLER" in both.
constexpr std::u16string_view kAsciiUpper = u"'ABCDEFGHIJKLMNOPQRSTUVWXYZ'";
constexpr std::u16string_view kAsciiLower = u"'abcdefghijklmnopqrstuvwxyz'";

std::u16string Ascii(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

std::u16string Number(int64_t n) { return Ascii(std::to_string(n).c_str()); }

// The statement's names in the engine's form. They are written as the file
// engine reads them ("[User]", "Categories.[Name]"); the server engine gets
// every part quoted, since its unquoted names fold to lower case.
class Names {
 public:
  explicit Names(bool server) : server_(server) {}
  // Splits at dots, strips one pair of brackets from each part and quotes each part on its own;
  // "Categories.[Name]" becomes QuoteSqlIdentifier("Categories") + "." +
  // QuoteSqlIdentifier("Name"). The <= bound makes an empty name still yield one empty part.
  std::u16string operator()(std::u16string_view name) const {
    if (!server_) return std::u16string(name);
    std::u16string out;
    size_t start = 0;
    while (start <= name.size()) {
      size_t dot = name.find(u'.', start);
      if (dot == std::u16string_view::npos) dot = name.size();
      std::u16string_view part = name.substr(start, dot - start);
      if (part.size() >= 2 && part.front() == u'[' && part.back() == u']') {
        part = part.substr(1, part.size() - 2);
      }
      if (!out.empty()) out += u'.';
      out += kxdb::QuoteSqlIdentifier(part);
      start = dot + 1;
    }
    return out;
  }

 private:
  bool server_;
};

struct Writer {
  LogFilter& filter;
  const Names& name;
  // The first condition opens with WHERE; every later one joins with AND.
  bool whereWritten = false;

  void Begin() {
    filter.where += whereWritten ? u" AND" : u" WHERE";
    whereWritten = true;
  }
  // Returns the marker after pushing the value, so callers must append the returned text in the
  // same order they call Param.
  std::u16string Param(std::u16string value) {
    filter.params.emplace_back(std::move(value));
    return u"?";
  }
  // "<column> = ?" ignoring the case of ASCII letters.
  void EqualsIgnoringCase(std::u16string_view column, std::u16string_view value) {
    Begin();
    filter.where += u" " + EqualsIgnoringAsciiCase(filter.server, name(column));
    filter.params.emplace_back(std::u16string(value));
  }
};

void WritePairs(Writer& w, const LogFilterArgs& a, StoreLayout layout,
                const CatalogueNames& names) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (LONG i = 0; i < a.categoryCount; ++i) pairs.emplace_back(a.categories[i], a.events[i]);
  // Sorting makes the events of one category adjacent, so each category gets a single IN list; a
  // repeated event simply repeats inside the list.
  std::sort(pairs.begin(), pairs.end());  // signed, by category then event; duplicates stay
  const Names& n = w.name;
  w.Begin();
  if (layout == StoreLayout::kIdentifiers) {
    std::u16string& s = w.filter.where;
    bool first = true;
    int32_t current = 0;
    for (const auto& [cat, event] : pairs) {
      if (!first && cat == current) {
        s += u"," + Number(event);
        continue;
      }
      // Example: pairs (3,1),(3,2),(5,7) give " (((CatID = 3) AND (EVENT IN (1,2))) OR ((CatID =
      // 5) AND (EVENT IN (7))))". The caller requires more than one category, so the loop always
      // opens the group before the closing parens.
      s += first ? u" (((" : u"))) OR ((";
      s += n(u"CatID") + u" = " + Number(cat) + u") AND (" + (w.filter.server ? n(u"Event") : u"EVENT") + u" IN (" +
           Number(event);
      current = cat;
      first = false;
    }
    s += u"))))";
    return;
  }
  // Names: a pair that cannot be named is left out; so is a category whose
  // first event cannot be named.
  std::u16string s;
  bool open = false;
  int32_t current = 0, skipped = 0;
  bool skipping = false;
  for (const auto& [cat, event] : pairs) {
    // Inside an open category, an event without a name is dropped and its category stays in the
    // condition.
    if (open && cat == current) {
      if (auto e = names.event(cat, event)) {
        s += u",";
        s += w.Param(*e);
      }
      continue;
    }
    // Once a category is rejected, its remaining pairs are passed over without asking the
    // catalogue again.
    if (skipping && cat == skipped) continue;
    auto c = names.category(cat);
    auto e = c ? names.event(cat, event) : std::nullopt;
    if (!c || !e) {
      skipping = true;
      skipped = cat;
      continue;
    }
    s += open ? u"))) OR ((" : u" (((";
    // Parameters are numbered in the order of their markers.
    s += n(u"Categories.[Name]") + u" = ";
    s += w.Param(*c);
    s += u") AND (" + n(u"Events.[Name]") + u" IN (";
    s += w.Param(*e);
    open = true;
    current = cat;
  }
  // The pair text is built in a separate string, yet its parameters were pushed while it was
  // built, so the order still matches. If no pair could be named, the condition becomes kNothing,
  // which selects no row.
  w.filter.where += open ? s + u"))))" : std::u16string(kNothing);
}

// Filters by a list of categories. Events are filtered only when exactly one category is given and
// its first event is not 0.
void WriteList(Writer& w, const LogFilterArgs& a, StoreLayout layout,
               const CatalogueNames& names) {
  const Names& n = w.name;
  const bool ids = layout == StoreLayout::kIdentifiers;
  std::u16string list;
  for (LONG i = 0; i < a.categoryCount; ++i) {
    if (ids) {
      list += Number(a.categories[i]) + u",";
    } else if (auto c = names.category(a.categories[i])) {
      list += w.Param(*c) + u",";
    }
  }
  w.Begin();
  if (list.empty()) {
    w.filter.where += kNothing;
  } else {
    // Drops the trailing comma.
    list.pop_back();
    w.filter.where += u" (" + n(ids ? u"CatID" : u"Categories.[Name]") + u" IN (" + list + u"))";
  }
  // A first event of 0 means every event of that one category.
  if (a.categoryCount != 1 || a.eventCount <= 0 || !a.events || a.events[0] == 0) return;
  list.clear();
  for (LONG i = 0; i < a.eventCount; ++i) {
    if (ids) {
      list += Number(a.events[i]) + u",";
    } else if (auto e = names.event(a.categories[0], a.events[i])) {
      list += w.Param(*e) + u",";
    }
  }
  w.Begin();
  if (list.empty()) {
    w.filter.where += kNothing;
    return;
  }
  list.pop_back();
  w.filter.where += u" (" + n(ids ? u"Event" : u"Events.[Name]") + u" IN (" + list + u"))";
}

// The file form compares Date with the number itself. Ten decimals resolve about 1e-10 days, far
// below the half-second widenings; for example, 45000.5 becomes "45000.5000000000".
std::u16string FileDate(double date) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", date);
  return Ascii(buf);
}

void WriteTimeRange(Writer& w, const LogFilterArgs& a, bool utc) {
  // A to of 0 leaves the range open above.
  if (a.from == 0) return;  // a NaN is not 0: it gives a condition
  w.Begin();
  const double lo = a.from - kFromWidening, hi = a.to + kToWidening;
  const std::u16string date = w.name(u"Date");
  // A date that no engine can compare selects nothing.
  if (!std::isfinite(a.from) || !std::isfinite(a.to)) {
    w.filter.where += kNothing;
    return;
  }
  if (!w.filter.server) {
    w.filter.where += a.to != 0 ? u" " + date + u" BETWEEN " + FileDate(lo) + u" AND " + FileDate(hi)
                                : u" " + date + u" >= " + FileDate(lo);
    return;
  }
  // The server compares its timestamp column with ISO texts, which it reads
  // as timestamps.
  const std::u16string loText = kxfmt::FormatIsoDateTime(lo, utc);
  // "-" only keeps the empty-text check from failing when there is no upper bound; it is never
  // written.
  const std::u16string hiText = a.to != 0 ? kxfmt::FormatIsoDateTime(hi, utc) : u"-";
  if (loText.empty() || hiText.empty()) {
    w.filter.where += kNothing;
    return;
  }
  w.filter.where += a.to != 0 ? u" " + date + u" BETWEEN '" + loText + u"' AND '" + hiText + u"'"
                              : u" " + date + u" >= '" + loText + u"'";
}

// In the identifiers layout, two empty pieces make FROM just the table. The name-based layout puts
// the table before ".ID" and before each join column, giving "(<t> INNER JOIN Events ON
// <t>.EventID = Events.ID) INNER JOIN Categories ON <t>.CatID = Categories.ID".
void WriteColumns(LogFilter& f, const Names& n) {
  auto list = [&](std::initializer_list<std::u16string_view> columns) {
    std::u16string s;
    for (std::u16string_view c : columns) s += (s.empty() ? u"" : u", ") + n(c);
    return s;
  };
  if (f.layout == StoreLayout::kIdentifiers) {
    f.selectList.pieces = {list({u"ID", u"CatID", u"Event", u"[User]", u"Date", u"Text", u"TextID",
                                 u"Param1", u"Param2", u"HasNotes", u"SortBuffer", u"UTCDate",
                                 u"Machine"})};
    f.from.pieces = {u"", u""};
    return;
  }
  f.selectList.pieces = {u"", u"." + n(u"ID") + u", " + n(u"Categories.Name") + u" AS " +
                                  n(u"CategoryName") + u", " + n(u"Events.Name") + u" AS " +
                                  n(u"EventName") + u", " +
                                  list({u"[User]", u"[Date]", u"Text", u"TextName", u"TextParams",
                                        u"Param1", u"Param2", u"HasNotes", u"SortBuffer",
                                        u"[UTCDate]", u"Machine"})};
  f.from.pieces = {u"(", u" INNER JOIN " + n(u"Events") + u" ON ",
                   u"." + n(u"EventID") + u" = " + n(u"Events.ID") + u") INNER JOIN " +
                       n(u"Categories") + u" ON ",
                   u"." + n(u"CatID") + u" = " + n(u"Categories.ID")};
}

}  // namespace

// The file form leans on NOCASE. The server form maps A-Z to a-z on both sides, so it uses a
// single parameter, just as the file form does.
std::u16string EqualsIgnoringAsciiCase(bool server, std::u16string_view column) {
  if (!server) return std::u16string(column) + u" = ? COLLATE NOCASE";
  return u"translate(" + std::u16string(column) + u", " + std::u16string(kAsciiUpper) + u", " +
         std::u16string(kAsciiLower) + u") = translate(?, " + std::u16string(kAsciiUpper) + u", " +
         std::u16string(kAsciiLower) + u")";
}

// The table goes only between pieces: n pieces take n-1 copies, and a single piece takes none.
std::u16string TableSlots::Fill(std::u16string_view table) const {
  std::u16string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += table;
    out += pieces[i];
  }
  return out;
}

std::u16string LogFilter::Select(std::u16string_view table) const {
  return u"SELECT " + selectList.Fill(table) + u" FROM " + from.Fill(table) + where;
}

std::u16string LogFilter::Template() const { return Select(u"%s"); }

LogFilter BuildLogFilter(const LogFilterArgs& args, StoreLayout layout, bool server, bool utc,
                         const CatalogueNames& names) {
  LogFilter f;
  f.layout = layout;
  f.server = server;
  const Names n(server);
  WriteColumns(f, n);
  LogFilterArgs a = args;
  // The clamps work on a copy, so the helpers index an array only when its count is positive.
  if (a.categoryCount < 0 || !a.categories) a.categoryCount = 0;
  if (a.eventCount < 0 || !a.events) a.eventCount = 0;
  Writer w{f, n};
  // With several categories and as many events, events[i] belongs to categories[i]. Otherwise a
  // first category of 0 means no category filter, and a single category takes the whole events
  // array as its list.
  if (a.categoryCount > 1 && a.categoryCount == a.eventCount) {
    WritePairs(w, a, layout, names);
  } else if (a.categoryCount != 0 && a.categories[0] != 0) {
    WriteList(w, a, layout, names);
  }
  // The order of these calls fixes the order of the parameters.
  if (!a.user.empty()) w.EqualsIgnoringCase(u"[User]", a.user);
  if (!a.machine.empty()) w.EqualsIgnoringCase(u"Machine", a.machine);
  WriteTimeRange(w, a, utc);
  return f;
}

}  // namespace kxls
