// Arbitrary bytes as an index file and as a last-file marker. The index
// must come out unique by name (apart from case), in order, within the
// record width, and write back to the same entries; the marker must give a
// logbook name or none, and a marker without FF FE must be gone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/server_object.h"
#include "history/file_index.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/period_name.h"
#include "runtime/named_lock.h"

namespace {

// Temporary directory made once in LLVMFuzzerInitialize and removed at exit; every file of a run
// lives under it.
std::string g_dir;
// Server object created once and shared by all inputs; CheckMarker reads and changes its settings.
kxls::CKXEInterface* g_server = nullptr;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "index_file_fuzz: %s\n", what);
  abort();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Compares bit patterns, so a NaN time matches itself and 0 and -0 stay apart.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// True only when the first two bytes are FF FE; shorter inputs never have the mark.
bool HasMark(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] == 0xFF && data[1] == 0xFE;
}

void CheckIndexFile(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<kxls::LogFileIndexEntry> decoded;
  const bool valid = kxls::DecodeIndexFile(bytes, &decoded);
  // The mark alone decides whether the decoder accepts the bytes.
  if (valid != HasMark(data, size)) Fail("decoding disagrees with the mark");
  // Trailing bytes that do not fill a record count for nothing: 2 bytes give zero records.
  if (valid && decoded.size() != (size - 2) / kxls::kIndexRecordBytes) Fail("record count");
  for (const auto& e : decoded) {
    if (e.Name.size() > kxls::kIndexNameUnits) Fail("decoded name beyond the record");
    if (e.Name.find(u'\0') != std::u16string::npos) Fail("decoded name holds a zero unit");
  }

  const std::string path = g_dir + "/index.KXY";
  WriteFile(path, data, size);
  kxls::LogFileIndex index;
  // Placed first so that a leftover entry would show if Load merged instead of replacing.
  index.Insert({u"left over", 1, 2}, false);  // Load replaces what was there
  index.Load(path);
  const std::vector<kxls::LogFileIndexEntry> loaded = index.Snapshot();
  if (!valid) {
    if (!loaded.empty()) Fail("entries from a file without its mark");
    if (::access(path.c_str(), F_OK) == 0) Fail("a file without its mark was kept");
    return;
  }
  for (size_t i = 0; i < loaded.size(); ++i) {
    const auto& e = loaded[i];
    // A loaded name must be at least one unit shorter than the record's name field, a stricter
    // bound than the decoder's.
    if (e.Name.size() > kxls::kIndexNameUnits - 1) Fail("indexed name beyond its width");
    // Requiring each name to compare strictly greater than the last, ignoring case, checks order
    // and uniqueness at once.
    if (i > 0 && kxls::CompareNamesIgnoringCase(loaded[i - 1].Name, e.Name) >= 0) {
      Fail("index not unique or out of order");
    }
    kxls::LogFileIndexEntry found;
    if (!index.Find(e.Name, &found) || !SameBits(found.FirstTime, e.FirstTime)) {
      Fail("an indexed name is not found");
    }
    if (!index.MarkSeen(e.Name)) Fail("an indexed name has no lookup key");
  }
  // Every loaded entry was just marked seen, so the sweep must remove none.
  if (index.SweepUnseen() != 0) Fail("a seen entry was swept");

  // What is written reads back as the index.
  index.Insert({u"/new.KXL", 3, 4}, true);
  // The entry added and removed again must leave no trace in what is written.
  index.Remove(u"/new.KXL");
  index.Write(path, false);
  std::string back;
  // The read-back is checked only when the index had entries.
  if (!loaded.empty()) {
    if (!kx::Env::Default()->ReadFile(path, &back).ok()) Fail("index not written");
    std::vector<kxls::LogFileIndexEntry> reread;
    if (!kxls::DecodeIndexFile(back, &reread) || reread.size() != loaded.size()) {
      Fail("written index does not read back");
    }
    for (size_t i = 0; i < loaded.size(); ++i) {
      if (reread[i].Name != loaded[i].Name || !SameBits(reread[i].FirstTime, loaded[i].FirstTime) ||
          !SameBits(reread[i].LastTime, loaded[i].LastTime)) {
        Fail("written record differs");
      }
    }
  }
  ::unlink(path.c_str());
}

void CheckMarker(const uint8_t* data, size_t size) {
  // The same bytes are written as the marker file that FindLatestLogbook reads.
  const std::string marker = kx::Utf16ToUtf8(g_server->settings.LastFilePath);
  WriteFile(marker, data, size);
  // The logbook lock is held across the settings change and the search.
  kxls::NamedLockGuard lock(kxls::LogbookLock(), "fuzz");
  kxls::LogbookSettings& s = g_server->settings;
  s.PageEvent = size ? data[size - 1] % 8 : 0;  // 7 is no mode
  // The last two input bytes choose the page event mode and interval; an input of one byte gives
  // interval 0.
  s.PageEventInterval = size > 1 ? data[size - 2] : 0;
  s.NewLogbookPending = false;
  const std::u16string name = kxls::FindLatestLogbook(g_server->settings);
  // A marker that names no logbook leaves the search, which finds the file.
  if (!kxls::IsValidLogbookName(name)) Fail("no logbook name");
  // The period key must stay within 260 units.
  if (s.PeriodKey.size() > 260) Fail("period key beyond its width");
  if (!HasMark(data, size) && ::access(marker.c_str(), F_OK) == 0)
    Fail("marker without FF FE kept");
  ::unlink(marker.c_str());
}

}  // namespace

// The registry path does not exist and the runtime log goes to /dev/null, so no real settings are
// read and nothing is logged; a fixed TZ makes local-time conversions the same on every run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KX_REGISTRY", "/nonexistent/kx-fuzz/registry.reg", 1);
  ::setenv("KX_RUNTIME_LOG", "/dev/null", 1);
  ::setenv("TZ", "Europe/Berlin", 1);
  // A writable static buffer, because mkdtemp replaces the XXXXXX in place.
  static char dir[] = "/tmp/kxindexfuzz.XXXXXX";
  if (::mkdtemp(dir) == nullptr) abort();
  g_dir = dir;
  // The error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  // One logbook file for the search by modification time.
  std::filesystem::create_directories(g_dir + "/Logs");
  const std::string logbook = g_dir + "/Logs/2024-03-05.KXL";
  WriteFile(logbook, reinterpret_cast<const uint8_t*>("x"), 1);
  // A fixed modification time, so the search by modification time finds this file the same way on
  // every run.
  const struct timespec times[2] = {{1709636400, 0}, {1709636400, 0}};
  ::utimensat(AT_FDCWD, logbook.c_str(), times, 0);

  // Every input relies on the server object, so a failed Create ends the run.
  if (FAILED(kxls::CKXEInterface::Create(&g_server))) abort();
  g_server->settings.LogPath = kx::Utf8ToUtf16(g_dir + "/Logs");
  g_server->settings.LastFilePath = kx::Utf8ToUtf16(g_dir + "/Plant1_LogbookLF.KXY");
  return 0;
}

// Each input is checked both as an index file and as a marker.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckIndexFile(data, size);
  CheckMarker(data, size);
  return 0;
}
