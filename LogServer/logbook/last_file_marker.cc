/*
 * Reads and writes the marker file that names a project's current logbook: two mark bytes FF FE
 * followed by the name as little-endian UTF-16 units. DecodeLastFileMarker and
 * EncodeLastFileMarker convert between bytes and name. ReadLastFileMarker does a one-off read and
 * deletes a file without the mark. LastFileMarker remembers the name and the file stat it last
 * saw. TakeChange reads the file only when the stat differs, and Write skips rewriting a name it
 * already wrote.
 */
#include "logbook/last_file_marker.h"

#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/period_name.h"

namespace kxls {
namespace {

constexpr size_t kMaxMarkerName = 255;

bool HasMark(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
         static_cast<uint8_t>(bytes[1]) == 0xFE;
}

}  // namespace

std::u16string DecodeLastFileMarker(std::string_view bytes) {
  if (!HasMark(bytes)) return {};
  std::u16string name;
  // Units are read as low byte then high byte. An odd trailing byte is ignored, and reading stops
  // after 255 units even when no line end comes.
  for (size_t i = 2; i + 1 < bytes.size() && name.size() < kMaxMarkerName; i += 2) {
    const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                             (static_cast<uint8_t>(bytes[i + 1]) << 8));
    if (c == u'\n' || c == u'\r' || c == 0) break;  // one line
    name.push_back(c);
  }
  return name;
}

std::string EncodeLastFileMarker(std::u16string_view name) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : name) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::u16string ReadLastFileMarker(const std::string& path) {
  std::string bytes;
  if (!kx::Env::Default()->ReadFile(path, &bytes).ok()) return {};
  if (!HasMark(bytes)) {
    kx::Env::Default()->RemoveFile(path);
    return {};
  }
  return DecodeLastFileMarker(bytes);
}

const std::string& LastFileMarker::Native(const std::u16string& path) {
  // The path is converted again only when a different path comes in, or on the first call when
  // native_ is still empty.
  if (path != path_ || native_.empty()) {
    path_ = path;
    native_ = kx::Utf16ToUtf8(path);
  }
  return native_;
}

std::u16string LastFileMarker::TakeChange(const std::u16string& marker) {
  const std::string& path = Native(marker);
  kx::Env* env = kx::Env::Default();
  kx::Env::FileStat now;
  if (!env->Stat(path, &now).ok()) {
    seen_ = kx::Env::FileStat();
    return {};
  }
  // An unchanged stat means no process replaced the file since this one last wrote or read it, so
  // the file is not read.
  if (now == seen_) return {};
  seen_ = now;
  std::string bytes;
  if (!env->ReadFile(path, &bytes).ok()) return {};
  const std::u16string name = DecodeLastFileMarker(bytes);
  // A marker that names no logbook (a path, "..") is not followed.
  if (name.empty() || name == name_ || !IsValidLogbookName(name)) return {};
  name_ = name;
  return name;
}

void LastFileMarker::Write(const std::u16string& marker, const std::u16string& name) {
  // The write is skipped only when the name matches and the last stat found the file, since inode
  // 0 marks a missing file.
  if (name == name_ && seen_.inode != 0) return;
  const std::string& path = Native(marker);
  kx::Env* env = kx::Env::Default();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) env->CreateDirectories(path.substr(0, slash));
  // The atomic write syncs the file, which the marker needs with
  // FlushFileBuffers and costs nothing that matters without: it changes
  // once per logbook.
  if (env->WriteFileAtomic(path, EncodeLastFileMarker(name)).ok() &&
      env->Stat(path, &seen_).ok()) {
    name_ = name;
  } else {
    // After a failed write or stat, both the name and the stat are cleared, so the next Write for
    // any name tries again.
    name_.clear();
    seen_ = kx::Env::FileStat();
  }
}

}  // namespace kxls
