// Costs on the paths every client call and every report take: interface
// navigation on the server object and building a message text.
#include <benchmark/benchmark.h>

#include "frame/server_object.h"
#include "runtime/reporting.h"

namespace {

void BM_QueryInterface(benchmark::State& state) {
  kxls::CKXEInterface* server = nullptr;
  kxls::CKXEInterface::Create(&server);
  for (auto _ : state) {
    IKXLogging* logging = nullptr;
    server->QueryInterface(IID_IKXLogging, reinterpret_cast<void**>(&logging));
    benchmark::DoNotOptimize(logging);
    logging->Release();
  }
  server->Release();
}
BENCHMARK(BM_QueryInterface);

void BM_FormatMessageText(benchmark::State& state) {
  // Bound to the module's message table, without a controller: the plain form.
  kxls::InitReporting(u"LogServer", -127);
  const kx::MessageInsert inserts[] = {std::u16string(u"/var/lib/kestrix/Logs/2026-12-12.KXL")};
  for (auto _ : state) {
    std::u16string text = kxls::FormatMessageText(0xE0730072, inserts);
    benchmark::DoNotOptimize(text);
  }
  kxls::ExitReporting();
}
BENCHMARK(BM_FormatMessageText);

}  // namespace
