// Pieces the runtime tests share: a temporary directory, a message log that
// captures the sink's lines, and an IKXEvents sink that records blocks.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/runtime.h"
#include "kx/com_ptr.h"

namespace kxrt::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in tmpl with a unique name and creates that directory; the
    // result points into tmpl, so it is copied into dir_ before tmpl leaves scope.
    char tmpl[] = "/tmp/kxrt.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps removal failures from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Points KX_MESSAGE_LOG (and KX_REGISTRY) into a fresh directory.
class MessageLog {
 public:
  // The third argument 1 overwrites existing values; both files lie in this object's own
  // directory, which is removed along with it.
  MessageLog() {
    ::setenv("KX_MESSAGE_LOG", file().c_str(), 1);
    ::setenv("KX_REGISTRY", (dir_.path() + "/registry.reg").c_str(), 1);
  }
  ~MessageLog() {
    ::unsetenv("KX_MESSAGE_LOG");
    ::unsetenv("KX_REGISTRY");
  }
  std::string file() const { return dir_.path() + "/messages.log"; }
  const std::string& dir() const { return dir_.path(); }
  // Returns the lines without their newlines; a log file that does not exist yet yields an empty
  // list.
  std::vector<std::string> Lines() const {
    std::ifstream in(file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
};

// Records every value-change block; can fail or unadvise itself.
class RecordingSink final : public IKXEvents {
 public:
  // IUnknown and IKXEvents both get the same pointer, plus a reference for the caller.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IKXEvents) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IKXEvents*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The decremented count is read once into n, so nothing touches the object after delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT OnValueChange(LONG count, VARIANT block, LONG, LONG) override {
    std::vector<uint8_t> bytes;
    // Copies only a byte safe array, using its first bound's element count; any other variant
    // records an empty block, so there is still one block per call.
    if (block.vt == (VT_ARRAY | VT_UI1)) {
      void* data = nullptr;
      SafeArrayAccessData(block.parray, &data);
      bytes.assign(static_cast<uint8_t*>(data),
                   static_cast<uint8_t*>(data) + block.parray->rgsabound[0].cElements);
      SafeArrayUnaccessData(block.parray);
    }
    {
      // Events may arrive on another thread than the test's, so the recorded vectors are only
      // touched under mu_, and blocks() returns a copy.
      std::lock_guard<std::mutex> lock(mu_);
      blocks_.push_back(bytes);
      counts_.push_back(count);
    }
    if (unadviseFrom_) {
      // Moving out of unadviseFrom_ clears it, so only the first event unadvises, while the local
      // ComPtr keeps the point alive during Unadvise.
      kx::ComPtr<IConnectionPoint> point = std::move(unadviseFrom_);
      point->Unadvise(cookie_);
    }
    // The sink answers every value change with this result, S_OK unless FailWith changed it.
    return result_;
  }
  HRESULT OnEvent4(LONG, LONG) override { return S_OK; }
  HRESULT OnEvent5(LONG, LONG, LONG, LONG, LONG) override { return S_OK; }
  HRESULT OnEvent6(LONG, LONG, LONG) override { return S_OK; }

  void FailWith(HRESULT hr) { result_ = hr; }
  // The first event unadvises cookie at point.
  void UnadviseOnFirstEvent(IConnectionPoint* point, DWORD cookie) {
    unadviseFrom_ = kx::ComPtr<IConnectionPoint>(point);
    cookie_ = cookie;
  }
  std::vector<std::vector<uint8_t>> blocks() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_;
  }

 private:
  ~RecordingSink() = default;
  // Starts at 1, so the creator owns the first reference; the private destructor leaves deletion
  // to Release.
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> blocks_;
  std::vector<LONG> counts_;
  HRESULT result_ = S_OK;
  kx::ComPtr<IConnectionPoint> unadviseFrom_;
  DWORD cookie_ = 0;
};

inline KXVALUE Value(uint32_t type, int64_t v) {
  // The whole KXVALUE is zeroed before type and i64 are set, so its other members hold no leftover
  // values.
  KXVALUE k{};
  k.type = type;
  k.i64 = v;
  return k;
}

}  // namespace kxrt::testing
