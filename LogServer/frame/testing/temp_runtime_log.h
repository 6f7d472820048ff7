// Points KX_RUNTIME_LOG at a fresh file for a test and reads it back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kx/utf.h"

namespace kxtest {

class TempRuntimeLog {
 public:
  TempRuntimeLog() {
    char tmpl[] = "/tmp/kxlog.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("KX_RUNTIME_LOG", path().c_str(), 1);
  }
  ~TempRuntimeLog() {
    ::unsetenv("KX_RUNTIME_LOG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return dir_ + "/Kestrun.LOG"; }

  // The raw bytes written so far.
  std::string Bytes() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The content decoded from UTF-16LE, as UTF-8.
  std::string Text() const {
    std::string b = Bytes();
    std::u16string u;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      u += static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
    }
    return kx::Utf16ToUtf8(u);
  }

 private:
  std::string dir_;
};

// UTF-16LE bytes of a UTF-8 text, as the runtime log holds them.
inline std::string Utf16LeBytes(const std::string& utf8) {
  std::string out;
  for (char16_t c : kx::Utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace kxtest
