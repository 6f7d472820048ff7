// FileName templates against an in-process kernel: the parameter table, the
// template walk, every conversion letter and the reports.
#include "format/filename_template.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "format/parameter_format.h"
#include "frame/server_object.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "runtime/reporting.h"
#include "runtime/testing/fake_kernel.h"
#include "testing/temp_registry.h"
#include "runtime/kernel_link.h"

namespace kxfmt {
namespace {

using kx::ComPtr;
using kxls::CKXEInterface;
using kxtest::FakeKernel;

KXVALUE Bits(uint32_t type, uint64_t bits) {
  KXVALUE v{};
  v.type = type;
  v.u64 = bits;
  return v;
}
KXVALUE Double(uint32_t type, double d) {
  KXVALUE v{};
  v.type = type;
  v.f64 = d;
  return v;
}
KXVALUE Float(float f) {
  KXVALUE v{};
  v.type = 295;
  v.f32 = f;
  return v;
}

// The runtime log's line for a report: text and the message id as a signed number.
std::string Line(const std::string& text, uint32_t id) {
  return text + " (Error: " + std::to_string(static_cast<int32_t>(id)) + ")";
}
std::string WrongFormat(const std::string& at, int n, int count) {
  return Line("expand_filename, wrong format at \"" + at + "\", current parameter: " +
                  std::to_string(n) + ", given parameters: " + std::to_string(count),
              0xE0730074);
}
std::string Incompatible(int n, char letter) {
  return Line("format error, types not kompatibel - parameter: " + std::to_string(n) +
                  "  format: " + letter,
              0xE0730075);
}
std::string NotFound(const std::string& names, const std::string& name) {
  return Line("parameter error in filename " + names + ": Kestrix-variable not found: " + name,
              0xE0730077);
}

class FileNameTemplateTest : public testing::Test {
 protected:
  void SetUp() override {
    kxls::InitReporting(u"LogServer", -127);
    CKXEInterface* raw = nullptr;
    ASSERT_EQ(CKXEInterface::Create(&raw), S_OK);
    server_ = ComPtr<CKXEInterface>::Attach(raw);
    server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel_.get()));

    kernel_->AddVariable(u"Str", Bits(KXT_STRING16, 0), u"B17");
    kernel_->AddVariable(u"Ab", Bits(KXT_STRING8, 0), u"ab");
    kernel_->AddVariable(u"N12345", Bits(KXT_INT32, 12345));
    kernel_->AddVariable(u"N5", Bits(KXT_INT32, 5));
    kernel_->AddVariable(u"N7", Bits(KXT_INT32, 7));
    kernel_->AddVariable(u"N8", Bits(KXT_INT32, 8));
    kernel_->AddVariable(u"Neg", Bits(KXT_INT32, static_cast<uint64_t>(-1)));
    kernel_->AddVariable(u"F2559", Double(296, 255.9));
    kernel_->AddVariable(u"F1234", Double(296, 1234));
    kernel_->AddVariable(u"G1234", Double(297, 1234));  // 64-bit float not counted as float
    kernel_->AddVariable(u"F32", Float(2.5f));
    kernel_->AddVariable(u"I8", Bits(KXT_INT8, 0xFFFFFFFFFFFFFFFF));
    kernel_->AddVariable(u"I16", Bits(KXT_INT16, 0xFFFFFFFFFFFF8000));
    kernel_->AddVariable(u"U8", Bits(KXT_UINT8, 0xFF));
    kernel_->AddVariable(u"U16", Bits(KXT_UINT16_B, 0xFFFF));
    kernel_->AddVariable(u"U32", Bits(KXT_INT32_C, 0xFFFFFFFF));
    kernel_->AddVariable(u"I64", Bits(311, static_cast<uint64_t>(-5)));
    kernel_->AddVariable(u"U64", Bits(375, 0xFFFFFFFFFFFFFFFF));
    VARIANT var;
    VariantInit(&var);
    var.vt = VT_I4;
    var.lVal = 42;
    KXVALUE ref{};
    ref.type = KXT_VARIANT_REF;
    ref.pvar = &var;
    kernel_->AddVariable(u"Var", ref);
    kernel_->AddVariable(u"Odd", Bits(999, 77));
    const LONG failing = kernel_->AddVariable(u"Failing", Bits(KXT_STRING16, 0), u"x");
    kernel_->FailValueReads(failing, E_FAIL);
    ClearFileNameParameters();
  }
  void TearDown() override {
    ClearFileNameParameters();
    kxls::ResetReportingForTesting();
  }

  void Register(const std::string& names) {
    RegisterFileNameParameters(kx::Utf8ToUtf16(names), server_->kernelLink());
  }
  std::string Expand(const std::u16string& tmpl, size_t size = 128, bool utc = false) {
    return kx::Utf16ToUtf8(Expand_Filename(tmpl, size, server_->kernelLink(), utc));
  }
  // The report lines written since the last call, without their time stamps.
  std::vector<std::string> TakeReports() {
    std::vector<std::string> lines;
    const std::string text = log_.Text();
    size_t start = seen_;
    seen_ = text.size();
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start + 14, end - start - 14));  // "HH:MM:SS.mmm  "
      start = end + 2;
    }
    return lines;
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  ComPtr<FakeKernel> kernel_ = FakeKernel::Create(false);
  ComPtr<CKXEInterface> server_;
  size_t seen_ = 0;
};

struct Case {
  const char* params;
  std::u16string tmpl;
  std::string expected;
  std::vector<std::string> reports;
  size_t size = 128;
};

TEST_F(FileNameTemplateTest, ExpandsTemplates) {
  const std::vector<Case> cases = {
      // strings
      {"Str", u"Batch_@1S@", "Batch_B17", {}},
      {"N5", u"Batch_@1S@", "Batch_", {Incompatible(1, 'S')}},
      {"N5", u"Batch_@1s@", "Batch_", {Incompatible(1, 's')}},
      {"Str", u"<@1s5@|@1S-5@|@1S.2@|@1S05@>", "<  B17|B17  |B1|00B17>", {}},
      {"Ab", u"@1T5@", "000ab", {}},
      {"Ab", u"@1T-5@", "ab   ", {}},
      {"Str", u"@1F@", "", {Incompatible(1, 'F')}},
      {"Failing", u"@1S@", "", {Incompatible(1, 'S')}},  // a failed read is the number 0
      // scaled numbers
      {"N12345", u"@1V3.2@", "123.45", {}},
      {"N5", u"@1V3.2@", "000.05", {}},
      {"N5", u"@1V3@|@1V@|@1V.1@", "005|5|0.5", {}},
      {"N7", u"@1D4@", "   7", {}},
      {"N5", u"@1d3.1@", "  0.5", {}},
      {"N5", u"@1M6.1@|@1N6.1@|@1M@", "0000.5|   0.5|5", {}},
      {"F1234", u"@1M.2@|@1M8.1@|@1N8.1@", "1234.00|001234.0|  1234.0", {}},
      {"G1234", u"@1M.2@|@1N8.1@", "12.34|   123.4", {}},
      // printf numbers
      {"F32", u"@1F5.1@|@1R.2@|@1R-6.1@|@1R+.0@|@1U@|@1W.2@", "002.5|2.50|2.5   |+2|2.5|2.50E+00",
       {}},
      // integers
      {"F2559", u"@1H4@|@1X4@|@1h@", "00FF|  FF|FF", {}},
      {"N8", u"@1Q4@|@1O4@|@1q@", "0010|  10|10", {}},
      {"N5", u"@1Z8@|@1B8@|@1z@|@1Z2@", "00000101|     101|101|101", {}},
      {"Neg", u"@1H@|@1Z@", "FFFFFFFF|0", {}},  // -1 + 0.5 truncates to 0
      // the w.p letters read their numbers as the C library does: blanks and
      // a sign before the digits, anything after them ignored
      {"N5", u"@1V-4@|@1V 4@|@1V4x@|@1D+4@|@1V3-2@", "5|0005|0005|   5|005", {}},
      {"N5", u"@1V3.2x@|@1V 3. 2@|@1Vx.1@|@1V.@", "000.05|000.05|0.5|5", {}},
      {"N5", u"@1M 6.1@|@1N-6.1@", "0000.5|0.5", {}},
      {"F1234", u"@1M-8.1@|@1N 8.1@", "1234.0  |  1234.0", {}},
      // a negative width aligns left
      {"F2559", u"@1H-4@|@1X 4@|@1H4x@|@1H4.x@|@1q-4@", "FF  |  FF|00FF|00FF|377 ", {}},
      {"N5", u"@1Z-8@|@1B 8@|@1z4!@", "101     |     101|0101", {}},
      {"I16", u"@1Z@|@1X@", "11111111111111111000000000000001|FFFF8000", {}},
      // kernel value types
      {"I8;I16;U8;U16;U32;I64;U64;Var;Odd",
       u"@1R.0@ @2R.0@ @3R.0@ @4R.0@ @5R.0@ @6R.0@ @7R.0@ @8R.0@ @9R.0@",
       "-1 -32768 255 65535 4294967295 -5 18446744073709551616 42 0", {}},
      {"Failing", u"@1R.1@", "0.0", {}},
      // letters without output
      {"N5", u"a@1E@@1j@@1K@@1p@@1Y@@1!@b", "ab", {}},
      // the walk
      {"", u"50\\@", "50@", {}},
      {"", u"ab\\", "ab", {}},
      {"", u"a\\\\b", "a\\b", {}},
      {"Str", u"a@1S", "aB17", {}},
      {"Str", u"a@1S5", "a  B17", {}},
      {"Str", u"a@1", "a", {}},
      {"Str", u"a@", "a", {WrongFormat("a@", 0, 1)}},
      {"N5", u"@S@x", "x", {WrongFormat("@S", 0, 1)}},
      {"N5", u"@E@", "", {WrongFormat("@E", 0, 1)}},
      {"Str;N5", u"x@3S@y", "xy", {WrongFormat("x@3S", 3, 2)}},
      {"Str", u"@000000001S@", "", {WrongFormat("@000000001S", 0, 1)}},
      {"Str", u"@00000001S@", "B17", {}},
      // cut at size - 1; a conversion keeps its rightmost part
      {"", u"abcdef", "abc", {}, 4},
      {"", u"abcdef", "", {}, 1},
      {"", u"abcdef", "", {}, 0},
      {"Str", u"abc@1S@", "abc17", {}, 6},
      {"Str", u"abc@1S@", "abcB17", {}, 7},
      {"Str", u"abcdef@1S@", "abcde", {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params) + " | " + kx::Utf16ToUtf8(c.tmpl));
    Register(c.params);
    EXPECT_EQ(Expand(c.tmpl, c.size), c.expected);
    EXPECT_EQ(TakeReports(), c.reports);
  }
}

// The printf letters' format part becomes part of a printf conversion:
// anything beyond flags, width and precision is refused before formatting.
// The w.p letters refuse numbers beyond the conversion buffer and a negative
// precision; M and N also what F and R refuse.
TEST_F(FileNameTemplateTest, RefusesFormatPartsBeyondFlagsWidthAndPrecision) {
  Register("Str;N5");
  const std::u16string refused[] = {
      u"@1S%n@",  u"@1S*@",   u"@1Ss%s@", u"@1Sl@",      u"@1S'@",    u"@1S5.*@",
      u"@1S256@", u"@1S.300@", u"@1S1.2.3@", u"@2F%n@", u"@2Rl@",   u"@2U'5@",
      u"@2W5x@",  u"@2V256@", u"@2D-256@", u"@2V1.-2@", u"@2D3.256@", u"@2H-256@",
      u"@2Z 300@", u"@2M4x@", u"@2N%n@",
      u"@2F00000000000000000005@",  // longer than any sane format part
      u"@2V00000000000000000005@",
  };
  for (const std::u16string& tmpl : refused) {
    const std::string text = kx::Utf16ToUtf8(tmpl);
    SCOPED_TRACE(text);
    EXPECT_EQ(Expand(u"<" + tmpl + u">"), "<>");
    EXPECT_EQ(TakeReports(),
              std::vector<std::string>{WrongFormat("<" + text.substr(0, text.size() - 1),
                                                   text[1] - '0', 2)});
  }
}

TEST_F(FileNameTemplateTest, BoundsLongResults) {
  Register("Str;N5");
  // The widest accepted width fills the conversion buffer exactly.
  EXPECT_EQ(Expand(u"@1S255@", 1024), std::string(252, ' ') + "B17");
  // Wider results are cut to the buffer, keeping their beginning.
  EXPECT_EQ(Expand(u"@2V255.255@", 1024), "0" + std::string(254, '0'));
  EXPECT_EQ(Expand(u"@2R.255@", 1024).size(), 255u);
  // A long template of references never passes its size.
  std::u16string many;
  for (int i = 0; i < 200; ++i) many += u"@1S255@";
  EXPECT_EQ(Expand(many, 1000).size(), 999u);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{});
}

// Every cut counts UTF-16 units but keeps whole characters: half a
// surrogate pair would become U+FFFD in the logbook's name.
TEST_F(FileNameTemplateTest, CutsKeepSurrogatePairsWhole) {
  kernel_->AddVariable(u"Smile", Bits(KXT_STRING16, 0), u"ab\U0001F600cd");
  std::u16string many;
  for (int i = 0; i < 200; ++i) many += u"\U0001F600";
  kernel_->AddVariable(u"Many", Bits(KXT_STRING16, 0), many);
  Register("Smile;Many");
  const std::string smile = "\xF0\x9F\x98\x80";
  EXPECT_EQ(Expand(u"@1S.3@|@1S.4@"), "ab|ab" + smile);         // precision
  EXPECT_EQ(Expand(u"x@1S@", 5), "xcd");                         // rightmost part that fits
  EXPECT_EQ(Expand(u"x@1S@", 6), "x" + smile + "cd");
  EXPECT_EQ(Expand(u"ab\U0001F600", 4), "ab");                   // the name's size
  EXPECT_EQ(Expand(u"a\\\U0001F600b", 3), "a");
  EXPECT_EQ(Expand(u"a\\\U0001F600b", 4), "a" + smile);
  std::string kept;                                              // the 255-unit buffer
  for (int i = 0; i < 127; ++i) kept += smile;
  EXPECT_EQ(Expand(u"@2S@", 1024), kept);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{});
}

TEST_F(FileNameTemplateTest, IndexTextsAreReportedWithTheirText) {
  Register("N5");
  EXPECT_EQ(Expand(u"a@1Iabc@b@ixy@c"), "abc");
  const std::string text = "\"indextexts in indextexts\" are not supported in this "
                           "protocolserver (indextext \"";
  EXPECT_EQ(TakeReports(), (std::vector<std::string>{Line(text + "abc\").", 0xE0730076),
                                                     Line(text + "xy\").", 0xE0730076)}));
}

TEST_F(FileNameTemplateTest, RegistrationStopsAtTheFirstUnknownName) {
  Register(";Str;;N5;");
  EXPECT_EQ(FileNameParameterCount(), 2u);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{});
  for (LONG notify : kernel_->RegistrationNotifies()) EXPECT_EQ(notify, 0);

  Register("Str;Missing;N5");
  EXPECT_EQ(FileNameParameterCount(), 1u);
  EXPECT_EQ(TakeReports(),
            std::vector<std::string>{NotFound("Str;Missing;N5", "Missing")});
  // References beyond the registered ones are reported at each expansion.
  EXPECT_EQ(Expand(u"@1S@@2R@"), "B17");
  EXPECT_EQ(TakeReports(), std::vector<std::string>{WrongFormat("@1S@@2R", 2, 1)});

  // The table holds 50 entries; a further name stops the list like an unknown one.
  std::string names;
  for (size_t i = 0; i < kMaxFileNameParameters; ++i) names += "N5;";
  Register(names + "Str;N7");
  EXPECT_EQ(FileNameParameterCount(), kMaxFileNameParameters);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{NotFound(names + "Str;N7", "Str")});
  EXPECT_EQ(Expand(u"@50R.0@"), "5");

  // Without a kernel nothing registers.
  server_->kernelLink().SetKernel(nullptr);
  Register("Str");
  EXPECT_EQ(FileNameParameterCount(), 0u);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{NotFound("Str", "Str")});
}

// Values are read afresh at each expansion.
TEST_F(FileNameTemplateTest, ReadsValuesAtEachExpansion) {
  auto kernel = FakeKernel::Create(false);
  const LONG h = kernel->AddVariable(u"X", Bits(KXT_INT32, 1));
  server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));
  Register("X");
  EXPECT_EQ(Expand(u"@1D@"), "1");
  kernel->FailValueReads(h, E_FAIL);
  EXPECT_EQ(Expand(u"@1D@"), "0");
  server_->kernelLink().SetKernel(nullptr);
  EXPECT_EQ(Expand(u"@1D@"), "0");
}

// 2026-12-12 13:14:15 UTC.
constexpr int64_t kFixedMicros = 1796994855000000;

class FixedClock : public kx::EnvWrapper {
 public:
  FixedClock() : EnvWrapper(kx::Env::Default()) {}
  int64_t NowMicros() override { return kFixedMicros; }
};

TEST_F(FileNameTemplateTest, DateLettersUseTheClockOrTheParameter) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  FixedClock clock;
  kx::Env* previous = kx::Env::SetForTesting(&clock);
  // 46000 = 2025-12-09
  kernel_->AddVariable(u"Day", Double(296, 46000.5));
  Register("Str;Day");
  EXPECT_EQ(Expand(u"log_@Ayyyy@_@c%C@"), "log_2026_2026");
  EXPECT_EQ(Expand(u"@2Ayyyy-mm-dd hh:nn@|@2Lyyyy-MM-dd HH:mm@|@2C%C@"),
            "2025-12-09 12:00|2025-12-09 12:00|2025");
  // Date letters do not check the parameter's type: a string reads as 0.
  EXPECT_EQ(Expand(u"@1Ayyyy@"), "1899");
  EXPECT_EQ(TakeReports(), std::vector<std::string>{});
  kx::Env::SetForTesting(previous);
}

}  // namespace
}  // namespace kxfmt
