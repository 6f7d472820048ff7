// The index's data structure and its file. The server operations on it are
// in index_refresh.cc and latest_logbook.cc.
#include "history/file_index.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "kx/env.h"
#include "kx/utf.h"

namespace kxls {
namespace {

// Upper case of one unit: ASCII by arithmetic (the names are mostly paths
// and dates), the rest through the C library, as the runtime's comparison.
uint32_t Upper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? c - 32u : c;
  return static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
}

void PutDouble(std::string* out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

double GetDouble(const char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(p[i]);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string EncodeRecord(const LogFileIndexEntry& e) {
  std::string out;
  out.reserve(kIndexRecordBytes);
  const size_t n = std::min(e.Name.size(), kIndexNameUnits - 1);
  for (size_t i = 0; i < kIndexNameUnits; ++i) {
    const char16_t c = i < n ? e.Name[i] : 0;
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  PutDouble(&out, e.FirstTime);
  PutDouble(&out, e.LastTime);
  return out;
}

// The lookup key of a name: UTF-8, with a lone surrogate encoded like any
// other unit, so that no two names share a key and a valid name's key is
// the bytes a directory listing gives for it.
std::string LookupKey(std::u16string_view name) {
  std::string out;
  out.reserve(name.size() + name.size() / 2);
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00u);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool HasLogbookSuffix(std::string_view fileName) {
  return fileName.size() > 4 && kx::EqualsIgnoreCase(fileName.substr(fileName.size() - 4), ".KXL");
}

bool DecodeIndexFile(std::string_view bytes, std::vector<LogFileIndexEntry>* entries) {
  entries->clear();
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 0xFF ||
      static_cast<uint8_t>(bytes[1]) != 0xFE) {
    return false;
  }
  for (size_t pos = 2; pos + kIndexRecordBytes <= bytes.size(); pos += kIndexRecordBytes) {
    const char* r = bytes.data() + pos;
    LogFileIndexEntry e;
    for (size_t i = 0; i < kIndexNameUnits; ++i) {
      const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(r[2 * i]) |
                                               (static_cast<uint8_t>(r[2 * i + 1]) << 8));
      if (c == 0) break;
      e.Name.push_back(c);
    }
    e.FirstTime = GetDouble(r + 2 * kIndexNameUnits);
    e.LastTime = GetDouble(r + 2 * kIndexNameUnits + 8);
    entries->push_back(std::move(e));
  }
  return true;
}

std::string EncodeIndexFile(const std::vector<LogFileIndexEntry>& entries) {
  std::string out = "\xFF\xFE";
  out.reserve(2 + entries.size() * kIndexRecordBytes);
  for (const LogFileIndexEntry& e : entries) out += EncodeRecord(e);
  return out;
}

// --- LogFileIndex ------------------------------------------------------

size_t LogFileIndex::LowerBound(std::u16string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const LogFileIndexEntry& e, std::u16string_view n) {
                               return CompareNamesIgnoringCase(e.Name, n) < 0;
                             });
  return static_cast<size_t>(it - entries_.begin());
}

size_t LogFileIndex::FindExact(std::u16string_view name) const {
  const size_t pos = LowerBound(name);
  if (pos < entries_.size() && entries_[pos].Name == name) return pos;
  return std::u16string::npos;
}

void LogFileIndex::MarkChanged(size_t pos) {
  if (!layoutChanged_ && fileMatches_) {
    changedRecords_.push_back(pos);
  } else {
    layoutChanged_ = true;
  }
}

std::vector<LogFileIndexEntry> LogFileIndex::Snapshot() const {
  std::shared_lock lock(mu_);
  return entries_;
}

bool LogFileIndex::Find(std::u16string_view name, LogFileIndexEntry* entry) const {
  std::shared_lock lock(mu_);
  const size_t pos = FindExact(name);
  if (pos == std::u16string::npos) return false;
  *entry = entries_[pos];
  return true;
}

size_t LogFileIndex::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool LogFileIndex::Insert(const LogFileIndexEntry& entry, bool seen) {
  std::unique_lock lock(mu_);
  // Cut to the record's width first: names that differ only beyond it are
  // one name in the index.
  LogFileIndexEntry e = entry;
  if (e.Name.size() > kIndexNameUnits - 1) e.Name.resize(kIndexNameUnits - 1);
  const size_t pos = LowerBound(e.Name);
  if (pos < entries_.size() && CompareNamesIgnoringCase(entries_[pos].Name, e.Name) == 0) {
    return false;  // the first of names equal apart from case stays
  }
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(pos), e);
  lookup_.Insert(LookupKey(e.Name), seen);
  layoutChanged_ = true;
  return true;
}

bool LogFileIndex::Remove(std::u16string_view name) {
  std::unique_lock lock(mu_);
  const size_t pos = FindExact(name);
  if (pos == std::u16string::npos) return false;
  lookup_.Erase(LookupKey(entries_[pos].Name));
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(pos));
  layoutChanged_ = true;
  return true;
}

bool LogFileIndex::Update(std::u16string_view name, DATE first, DATE last,
                          const StoreStamp& stamp) {
  std::unique_lock lock(mu_);
  const size_t pos = FindExact(name);
  if (pos == std::u16string::npos) return false;
  LogFileIndexEntry& e = entries_[pos];
  if (e.FirstTime == first && e.LastTime == last && e.stamp == stamp) return true;
  e.FirstTime = first;
  e.LastTime = last;
  e.stamp = stamp;
  MarkChanged(pos);
  return true;
}

void LogFileIndex::Clear() {
  std::unique_lock lock(mu_);
  if (!entries_.empty()) layoutChanged_ = true;
  entries_.clear();
  lookup_.Clear();
  changedRecords_.clear();
}

bool LogFileIndex::MarkSeen(std::u16string_view name) {
  // Only the Logbook lock's holder changes marks, and readers never look at
  // them, so the shared lock is enough here.
  std::shared_lock lock(mu_);
  return lookup_.MarkSeen(LookupKey(name));
}

// Marks are changed under the shared lock for the reason given in MarkSeen.
LogFileIndex::SeenWalk::SeenWalk(LogFileIndex& index, std::u16string_view dir)
    : lock_(index.mu_), index_(index), key_(LookupKey(dir) + "/"), prefix_(key_.size()) {}

bool LogFileIndex::SeenWalk::Mark(std::string_view file) {
  key_.resize(prefix_);
  key_ += file;
  return index_.lookup_.MarkSeen(key_);
}

size_t LogFileIndex::SweepUnseen() {
  std::unique_lock lock(mu_);
  size_t gone = 0;
  // The usual refresh saw every name: nothing to visit.
  if (!lookup_.AllSeen()) {
    auto unseen = [&](const LogFileIndexEntry& e) {
      const std::string key = LookupKey(e.Name);
      if (lookup_.Seen(key)) return false;
      lookup_.Erase(key);
      return true;
    };
    auto end = std::remove_if(entries_.begin(), entries_.end(), unseen);
    gone = static_cast<size_t>(entries_.end() - end);
    entries_.erase(end, entries_.end());
  }
  lookup_.NextRound();
  if (gone != 0) layoutChanged_ = true;
  return gone;
}

bool LogFileIndex::dirty() const {
  std::shared_lock lock(mu_);
  return layoutChanged_ || !changedRecords_.empty();
}

namespace {

std::string StampPathOf(const std::string& path) { return path + ".stamps"; }

// The index file is shared by every process of the project: one of them at
// a time reads or writes it (and its stamps), under "<index file>.lock". A
// directory where the lock cannot be made (read-only) is read without it.
class IndexFileLock {
 public:
  explicit IndexFileLock(const std::string& path) {
    kx::Env::Default()->LockFile(path + ".lock", &handle_);
  }
  ~IndexFileLock() { kx::Env::Default()->UnlockFile(handle_); }
  IndexFileLock(const IndexFileLock&) = delete;
  IndexFileLock& operator=(const IndexFileLock&) = delete;

 private:
  int handle_ = -1;
};

// Exactly size bytes at offset, or false.
bool ReadAt(kx::Env::File* file, char* out, size_t size, uint64_t offset) {
  size_t got = 0;
  return file->Read(offset, size, out, &got).ok() && got == size;
}

}  // namespace

void LogFileIndex::Load(const std::string& path) {
  std::string bytes;
  std::vector<LogFileIndexEntry> decoded;
  kx::Env* env = kx::Env::Default();
  bool read, valid;
  {
    IndexFileLock fileLock(path);
    read = env->ReadFile(path, &bytes).ok();
    valid = read && DecodeIndexFile(bytes, &decoded);
    if (read && !valid) env->RemoveFile(path);
    // The stamps count only for the index file they were written with.
    kx::Env::FileStat st;
    std::string stampBytes;
    StampFileHeader header;
    std::vector<StoreStamp> stamps;
    if (valid && env->Stat(path, &st).ok() &&
        env->ReadFile(StampPathOf(path), &stampBytes).ok() &&
        DecodeStampFile(stampBytes, &header, &stamps) && header.indexDevice == st.device &&
        header.indexInode == st.inode && header.count == decoded.size()) {
      for (size_t i = 0; i < decoded.size(); ++i) decoded[i].stamp = stamps[i];
    }
  }
  Clear();
  size_t kept = 0;
  for (const LogFileIndexEntry& e : decoded) kept += Insert(e, /*seen=*/false) ? 1 : 0;
  std::unique_lock lock(mu_);
  // Records dropped as duplicates, or a short last record, make the file
  // differ from the index: the next write replaces it.
  fileMatches_ = valid && kept == decoded.size() &&
                 bytes.size() == 2 + decoded.size() * kIndexRecordBytes;
  layoutChanged_ = !fileMatches_ && !entries_.empty();
  changedRecords_.clear();
}

void LogFileIndex::Write(const std::string& path, bool flushToDisk) {
  std::unique_lock lock(mu_);
  IndexFileLock fileLock(path);
  WriteWholeLocked(path, flushToDisk);
}

void LogFileIndex::WriteWholeLocked(const std::string& path, bool flushToDisk) {
  changedRecords_.clear();
  // An index that became empty leaves the previous file in place.
  if (entries_.empty()) {
    layoutChanged_ = false;
    return;
  }
  kx::Env* env = kx::Env::Default();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) env->CreateDirectories(path.substr(0, slash));
  // A temporary file of this process's own, renamed over the index; synced
  // only with FlushFileBuffers.
  kx::Env::WriteOptions options;
  options.sync = flushToDisk;
  const bool ok = env->WriteFileAtomic(path, EncodeIndexFile(entries_), options).ok();
  kx::Env::FileStat st;
  if (ok && env->Stat(path, &st).ok()) WriteStampsWhole(path, st.device, st.inode, flushToDisk);
  fileMatches_ = ok;
  layoutChanged_ = !ok;
}

void LogFileIndex::WriteStampsWhole(const std::string& path, uint64_t indexDevice,
                                    uint64_t indexInode, bool flushToDisk) {
  std::vector<StoreStamp> stamps;
  stamps.reserve(entries_.size());
  for (const LogFileIndexEntry& e : entries_) stamps.push_back(e.stamp);
  kx::Env::WriteOptions options;
  options.sync = flushToDisk;
  // Only a cache: without it, the next process reads the ranges again.
  kx::Env::Default()->WriteFileAtomic(
      StampPathOf(path),
      EncodeStampFile({indexDevice, indexInode, entries_.size()}, stamps), options);
}

bool LogFileIndex::WriteRecordsInPlace(const std::string& path, bool flushToDisk) {
  // Another process may have replaced the file with other records since this
  // one wrote or read it: a record is written over only where the file
  // holds the same name, else the file is written whole.
  kx::Env* env = kx::Env::Default();
  std::unique_ptr<kx::Env::File> file;
  if (!env->OpenFile(path, kx::Env::OpenMode::kReadWrite, 0, &file).ok()) return false;
  kx::Env::FileStat st;
  bool ok = file->Stat(&st).ok() && st.size == 2 + entries_.size() * kIndexRecordBytes;
  std::sort(changedRecords_.begin(), changedRecords_.end());
  changedRecords_.erase(std::unique(changedRecords_.begin(), changedRecords_.end()),
                        changedRecords_.end());
  char name[2 * kIndexNameUnits];
  for (size_t pos : changedRecords_) {
    if (!ok || pos >= entries_.size()) break;
    const std::string record = EncodeRecord(entries_[pos]);
    const uint64_t at = 2 + pos * kIndexRecordBytes;
    ok = ReadAt(file.get(), name, sizeof name, at) &&
         std::memcmp(name, record.data(), sizeof name) == 0 && file->Write(at, record).ok();
  }
  if (ok && flushToDisk) ok = file->Sync().ok();
  file.reset();
  if (!ok) return false;
  // The stamps of the same records, in the stamps file that belongs to this
  // index file; one that does not is written whole.
  std::unique_ptr<kx::Env::File> stamps;
  char head[kStampHeaderBytes];
  StampFileHeader header;
  bool stampsOk =
      env->OpenFile(StampPathOf(path), kx::Env::OpenMode::kReadWrite, 0, &stamps).ok() &&
      ReadAt(stamps.get(), head, sizeof head, 0) &&
      DecodeStampHeader(std::string_view(head, sizeof head), &header) &&
      header.indexDevice == st.device && header.indexInode == st.inode &&
      header.count == entries_.size();
  for (size_t pos : changedRecords_) {
    if (!stampsOk) break;
    const uint64_t at = kStampHeaderBytes + pos * kStampRecordBytes;
    stampsOk = stamps->Write(at, EncodeStampRecord(entries_[pos].stamp)).ok();
  }
  stamps.reset();
  if (!stampsOk) WriteStampsWhole(path, st.device, st.inode, flushToDisk);
  changedRecords_.clear();
  return true;
}

void LogFileIndex::WriteChanged(const std::string& path, bool flushToDisk) {
  std::unique_lock lock(mu_);
  if (!layoutChanged_ && changedRecords_.empty()) return;
  IndexFileLock fileLock(path);
  if (!layoutChanged_ && WriteRecordsInPlace(path, flushToDisk)) return;
  fileMatches_ = false;
  layoutChanged_ = true;
  WriteWholeLocked(path, flushToDisk);
}

}  // namespace kxls
