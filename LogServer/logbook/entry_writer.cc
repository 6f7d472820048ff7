#include "logbook/entry_writer.h"

#include <exception>
#include <string>

#include "config/logbook_settings.h"
#include "format/date_time.h"
#include "kestrix/runtime.h"
#include "kx/bstr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/damaged_logbook.h"
#include "logbook/database_session.h"
#include "logbook/entry_sealer.h"
#include "runtime/kernel_link.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"

namespace kxls {
namespace {

constexpr uint32_t MSG_ENTRY_NOT_SAVED = 0xE0730073;
constexpr LONG kAnyTextGroup = 99999999;

// The columns an entry fills. Rows are built in the order of the store's own
// column list, so an older file with fewer columns still takes entries.
enum Field {
  kUnknown, kCatID, kEvent, kEventID, kUser, kDate, kText, kTextID, kTextName, kTextParams,
  kParam1, kParam2, kHasNotes, kSortBuffer, kUTCDate, kMachine,
};

Field FieldOf(std::u16string_view column) {
  static constexpr struct {
    std::u16string_view name;
    Field field;
  } kFields[] = {
      {u"CatID", kCatID},     {u"Event", kEvent},           {u"EventID", kEventID},
      {u"User", kUser},       {u"Date", kDate},             {u"Text", kText},
      {u"TextID", kTextID},   {u"TextName", kTextName},     {u"TextParams", kTextParams},
      {u"Param1", kParam1},   {u"Param2", kParam2},         {u"HasNotes", kHasNotes},
      {u"SortBuffer", kSortBuffer}, {u"UTCDate", kUTCDate}, {u"Machine", kMachine},
  };
  for (const auto& f : kFields) {
    if (kx::EqualsIgnoreCase(column, f.name)) return f.field;
  }
  return kUnknown;
}

// Widths in UTF-16 units that both engines keep whole: the narrower of the
// width an entry is written with and the column's width in either engine,
// so a file and a server store hold the same text.
constexpr size_t kUserWidth = 50, kMachineWidth = 100, kShortTextWidth = 255;
constexpr size_t kIdText = 1023;     // identifier-based Text
constexpr size_t kWorkSpace = 7999;  // text-key work buffers
// Name-based Text, TextName and TextParams: a file keeps what the entry is
// written with (7999), only the server's columns are 4000 wide.
constexpr size_t kServerNameText = 4000;
size_t NameTextWidth(const LogbookSettings& s) {
  return s.UseSqlServer ? kServerNameText : kWorkSpace;
}

std::u16string Cut(std::u16string_view s, size_t width) {
  return std::u16string(CutUnits(s, width));
}

void FillDates(const LogbookSettings& s, DATE timeStamp, EntryRow* row) {
  row->date = timeStamp == 0 ? kxfmt::GetNowAsDate(s.UTC) : timeStamp;
  // With UTC set, Date is UTC already; converting it once more would shift it.
  row->utcDate = row->date;
  if (!s.UTC && !kxfmt::LocalDateToUtc(row->date, &row->utcDate)) row->utcDate = row->date;
}

// A text server call's text result; empty when it failed.
bool ResolveText(IKXTextServer2* texts, LONG lcid, std::u16string_view reference,
                 std::u16string* out) {
  kx::BStr in(reference), result;
  if (texts->ResolveText(lcid, in.get(), 0, result.Put()) != S_OK || !result.get()) return false;
  *out = std::u16string(result.view());
  return true;
}

bool PrepareReference(IKXTextServer2* texts, LONG lcid, std::u16string_view text,
                      std::u16string* reference) {
  kx::BStr in(text), ref;
  LONG id = 0;
  if (texts->PrepareTextReference(lcid, in.get(), kAnyTextGroup, ref.Put(), &id) != S_OK ||
      !ref.get()) {
    return false;
  }
  *reference = std::u16string(ref.view());
  return true;
}

// The key of a text number as references write it: "@" and the key. The
// text server answers keys without their "@".
std::u16string KeyReference(IKXTextServer2* texts, LONG id) {
  kx::BStr key;
  LONG max = 0;
  if (texts->GetTextKeyById(id, &max, key.Put()) != S_OK || key.view().empty()) return {};
  std::u16string k(key.view());
  return k[0] == u'@' ? k : u"@" + k;
}

bool AllDigits(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

LONG ToNumber(std::u16string_view digits) {
  int64_t n = 0;
  for (char16_t c : digits) {
    n = n * 10 + (c - u'0');
    if (n > 0x7FFFFFFF) return 0;
  }
  return static_cast<LONG>(n);
}

// Parameters "|$$<number>" and "|$@<number>" become "|$@<key>", so a stored
// entry names its parameter texts by key, as the language-independent form
// expects.
std::u16string KeyedParameters(IKXTextServer2* texts, std::u16string_view params) {
  std::u16string out;
  size_t pos = 0;
  while (pos < params.size()) {
    size_t next = params.find(u'|', pos + 1);
    if (next == std::u16string_view::npos) next = params.size();
    std::u16string_view param = params.substr(pos, next - pos);  // begins with "|"
    std::u16string key;
    if (param.size() > 3 && param[1] == u'$' && (param[2] == u'$' || param[2] == u'@') &&
        AllDigits(param.substr(3))) {
      key = KeyReference(texts, ToNumber(param.substr(3)));
    }
    out += key.empty() ? std::u16string(param) : u"|$" + key;
    pos = next;
  }
  return Cut(out, kWorkSpace);
}

void FillIdentifierTexts(LogbookHost& host, std::u16string_view text, EntryRow* row) {
  row->text = Cut(text, kIdText);
  kx::ComPtr<IKXTextServer2> texts = host.textServer();
  if (!texts || text.empty()) return;
  const LONG lcid = host.settings().HistoryLCID;
  std::u16string reference, resolved;
  if (text[0] == u'@') {
    if (!PrepareReference(texts.get(), lcid, text, &reference)) return;
  } else if (text[0] == u'$') {
    reference = std::u16string(text);
  } else {
    return;
  }
  if (!ResolveText(texts.get(), lcid, reference, &resolved)) return;
  row->textId = Cut(reference, kShortTextWidth);
  row->text = Cut(resolved, kIdText);
}

void FillNameTexts(LogbookHost& host, std::u16string_view text, EntryRow* row) {
  const size_t kNameText = NameTextWidth(host.settings());
  row->text = Cut(text, kNameText);
  kx::ComPtr<IKXTextServer2> texts = host.textServer();
  if (!texts || text.empty()) return;
  const LONG lcid = host.settings().HistoryLCID;
  std::u16string reference;
  if (text[0] == u'@') {
    // The key alone: readers look the text up again by "@" + TextName and
    // add TextParams themselves.
    std::u16string_view key = text.substr(1, text.find(u'|') - 1);
    row->textName = Cut(key, kNameText);
    if (!PrepareReference(texts.get(), lcid, text, &reference)) reference.clear();
  } else if (text[0] == u'$') {
    reference = std::u16string(text);
  }
  if (reference.empty() || (reference[0] != u'$' && reference[0] != u'@')) return;
  const size_t bar = reference.find(u'|');
  std::u16string_view head = std::u16string_view(reference).substr(0, bar);
  if (bar != std::u16string::npos) {
    row->textParams = Cut(KeyedParameters(texts.get(), std::u16string_view(reference).substr(bar)),
                          kNameText);
  }
  if (row->textName.empty() && head.size() > 1 && head[0] == u'$' && AllDigits(head.substr(1))) {
    if (const LONG id = ToNumber(head.substr(1)); id != 0) {
      std::u16string key = KeyReference(texts.get(), id);
      if (!key.empty()) row->textName = Cut(std::u16string_view(key).substr(1), kNameText);
    }
  }
  std::u16string resolved;
  if (ResolveText(texts.get(), lcid, reference, &resolved)) row->text = Cut(resolved, kNameText);
}

kxdb::Value ValueOf(Field f, const EntryRow& r, bool names) {
  switch (f) {
    case kCatID: return int64_t{r.catId};
    case kEvent:
    case kEventID: return int64_t{r.event};
    case kUser: return r.user;
    case kDate: return kxdb::Date{r.date};
    case kText: return r.text;
    case kTextID: return names ? kxdb::Value{} : kxdb::Value{r.textId};
    case kTextName: return r.textName;
    case kTextParams: return r.textParams;
    case kParam1: return r.param1.empty() ? kxdb::Value{} : kxdb::Value{r.param1};
    case kParam2: return int64_t{r.param2};
    case kHasNotes: return false;
    case kSortBuffer: return r.sortBuffer;
    case kUTCDate: return kxdb::Date{r.utcDate};
    case kMachine: return r.machine;
    case kUnknown: break;
  }
  return {};
}

}  // namespace

kx::Status CurrentLogbook::Insert(const EntryRow& entry, bool names) {
  LogbookSession& session = *session_;
  if (session.columnFields.size() != session.insertColumns.size()) {
    session.columnFields.clear();
    for (const std::u16string& c : session.insertColumns) session.columnFields.push_back(FieldOf(c));
  }
  kxdb::Row row;
  row.reserve(session.columnFields.size());
  for (int f : session.columnFields) row.push_back(ValueOf(static_cast<Field>(f), entry, names));
  if (host_.settings().Seal) {
    // Where no chain can begin in this store the entry is kept unsealed.
    bool unsealable = false;
    kx::Status st = host_.sealer().InsertEntry(row, &unsealable);
    if (!unsealable) return st;
  } else if (session.batchDepth == 0) {
    host_.sealer().RecordSealingOff();
  }
  return InsertEntry(session, row);
}

// Inserts the row into the current logbook. A server connection that broke
// since the last entry (a restarted database server) is opened anew and the
// entry tried once more, so it is not lost to a stale connection.
kx::Status CurrentLogbook::InsertRow(const EntryRow& entry, bool names) {
  if (!session_) {
    kx::Status why;
    if (OpenLogbook(&why) != Opening::kOpened) {
      return why.ok() ? kx::Status::IoError("no logbook is open") : why;
    }
    if (!session_) return kx::Status::IoError("no logbook is open");
  }
  kx::Status st = Insert(entry, names);
  if (!st.ok() && session_->connection && session_->connection->Broken() &&
      session_->batchDepth == 0) {
    DiscardSession();
    if (OpenLogbook() == Opening::kOpened && session_) st = Insert(entry, names);
  } else if (!st.ok() && !host_.settings().UseSqlServer && kxdb::IsDamagedStoreError(st) &&
             session_->batchDepth == 0) {
    // The file was damaged while open (truncated, overwritten): it is set
    // aside as at an opening, and the entry goes into a new logbook of the
    // same name, so logging goes on with the next entry.
    const std::u16string name = CurrentName();
    DiscardSession();
    if (SetDamagedLogbookAside(name, /*damaged=*/true, st) && OpenLogbook() == Opening::kOpened &&
        session_) {
      st = Insert(entry, names);
    }
  }
  return st;
}

namespace {

void Trace(const char* format, const EntryRow& r, bool names) {
  if (!(TraceMask & kTraceFunctions)) return;
  const std::string text = kx::Utf16ToUtf8(r.text), p1 = kx::Utf16ToUtf8(r.param1),
                    user = kx::Utf16ToUtf8(r.user), machine = kx::Utf16ToUtf8(r.machine);
  if (names) {
    ReportTrace(format, static_cast<long>(r.catId), static_cast<long>(r.event),
                kx::Utf16ToUtf8(r.textName).c_str(), text.c_str(),
                kx::Utf16ToUtf8(r.textParams).c_str(), p1.c_str(), user.c_str(), machine.c_str());
  } else {
    ReportTrace(format, static_cast<long>(r.catId), static_cast<long>(r.event),
                kx::Utf16ToUtf8(r.textId).c_str(), text.c_str(), p1.c_str(), user.c_str(),
                machine.c_str());
  }
}

}  // namespace

kx::Status CurrentLogbook::Save(const EntryValues& v, bool names, bool countLater) {
  AssertLocked();
  const LogbookSettings& s = host_.settings();
  EntryRow row;
  kx::Status st;
  try {
    row.catId = v.category;
    row.event = v.event;
    row.user = Cut(v.user, kUserWidth);
    row.machine = Cut(v.machine, kMachineWidth);
    FillDates(s, v.timeStamp, &row);
    if (names) {
      FillNameTexts(host_, v.text, &row);
    } else {
      FillIdentifierTexts(host_, v.text, &row);
    }
    row.param1 = Cut(v.param1, kShortTextWidth);
    row.param2 = v.param2;
    row.sortBuffer = Cut(CurrentName(), kShortTextWidth);
    if (names) {
      Trace("C:%ld E:%ld Name:%s Text:%s Params:%s P1:%s U:%s M:%s", row, true);
    } else {
      Trace("C:%ld E:%ld ID:%s Text:%s P1:%s U:%s M:%s", row, false);
    }
    st = InsertRow(row, names);
    if (st.ok() && session_) NoteEntryDate(*session_, row.date);
    if (st.ok()) {
      if (error_ == LogbookError::kSaveFailed) error_ = LogbookError::kNone;
      if (!countLater) host_.kernelLink().CountEntries();
    } else if (error_ != LogbookError::kSaveFailed) {
      error_ = LogbookError::kSaveFailed;
      ReportMessageHResult(MSG_ENTRY_NOT_SAVED, st.ToHResult(), {s.CurrentPath});
      DescribeStoreErrors(st);
    }
  } catch (const std::exception&) {
    const std::string text = kx::Utf16ToUtf8(row.text), p1 = kx::Utf16ToUtf8(row.param1),
                      user = kx::Utf16ToUtf8(row.user), machine = kx::Utf16ToUtf8(row.machine);
    if (names) {
      ReportText(5, "Unknown Error in Save2Logbook2 - C:%ld E:%ld Name:%s Text:%s Params:%s P1:%s U:%s M:%s",
                 static_cast<long>(row.catId), static_cast<long>(row.event),
                 kx::Utf16ToUtf8(row.textName).c_str(), text.c_str(),
                 kx::Utf16ToUtf8(row.textParams).c_str(), p1.c_str(), user.c_str(),
                 machine.c_str());
    } else {
      ReportText(5, "Unknown Error in Save2Logbook - C:%ld E:%ld ID:%s Text:%s P1:%s U:%s M:%s",
                 static_cast<long>(row.catId), static_cast<long>(row.event),
                 kx::Utf16ToUtf8(row.textId).c_str(), text.c_str(), p1.c_str(), user.c_str(),
                 machine.c_str());
    }
    st = kx::Status::IoError("the entry could not be made");
  }
  if (!st.ok() && s.FastSave && !st.IsConstraint() && session_ && session_->batchDepth == 0) {
    ReportTrace(names ? "Save2Logbook2 -> CloseLogbook" : "Save2Logbook -> CloseLogbook");
    CloseLogbook();
  }
  return st;
}

std::u16string_view CutUnits(std::u16string_view s, size_t width) {
  if (s.size() <= width) return s;
  s = s.substr(0, width);
  if (!s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF) s.remove_suffix(1);
  return s;
}

kx::Status CurrentLogbook::Save2Logbook1(const EntryValues& entry, bool countLater) {
  return Save(entry, /*names=*/false, countLater);
}

kx::Status CurrentLogbook::Save2Logbook2(const EntryValues& entry, bool countLater) {
  return Save(entry, /*names=*/true, countLater);
}

void CurrentLogbook::CountStoredEntries(uint32_t n) {
  if (n > 0) host_.kernelLink().CountEntries(n);
}

}  // namespace kxls
