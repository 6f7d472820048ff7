// kxlog var list|get|set: the kernel variables of the active project, read
// and written through the runtime's kernel as any client would.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "kestrix/runtime.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "log_server_client.h"

namespace kxlog {
namespace {

// Chooses which member of the value union is printed: these type codes print u64, and every other
// code prints i64.
bool IsUnsigned(uint32_t type) {
  return type == KXT_UINT8 || type == KXT_UINT16 || type == KXT_UINT16_B || type == 375;
}

// The value as text: strings as they are, numbers in decimal.
std::string ValueText(const KXVALUE& v, const kx::BStr& text) {
  // Text returned by the kernel takes priority. If a text is present or the type is one of the two
  // string types, that text is printed, possibly empty.
  if (!text.IsNull() || v.type == KXT_STRING8 || v.type == KXT_STRING16) return text.Utf8();
  char buf[64];
  switch (v.type) {
    // These cases print the floating members. %.9g and %.17g give enough digits for a float and a
    // double to read back as the same value.
    case 295:
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v.f32));
      return buf;
    case 296:
    case 297:
      std::snprintf(buf, sizeof buf, "%.17g", v.f64);
      return buf;
    // Converts through the OLE automation coercion to a BSTR. A null pointer prints empty and a
    // failed coercion prints "(variant)".
    case KXT_VARIANT_REF: {
      if (!v.pvar) return "";
      VARIANT s;
      VariantInit(&s);
      if (FAILED(VariantChangeType(&s, v.pvar, 0, VT_BSTR))) return "(variant)";
      std::string out = kx::BStr::Attach(s.bstrVal).Utf8();
      return out;
    }
    default:
      if (IsUnsigned(v.type)) return std::to_string(v.u64);
      return std::to_string(v.i64);
  }
}

// EnumVariables returns parallel arrays of names and type codes. Each name is then looked up again
// to read its current value.
int List() {
  std::string error;
  auto kernel = OpenKernel(&error);
  if (!kernel) return Fail(error);
  BSTR* names = nullptr;
  LONG* types = nullptr;
  LONG count = 0;
  HRESULT hr = kernel->EnumVariables(&names, &types, &count);
  if (FAILED(hr)) return Fail("cannot list the variables (" + HexResult(hr) + ")");
  std::printf("%-32s %6s  %s\n", "NAME", "TYPE", "VALUE");
  // Each name string goes into a BStr through Attach; the two array blocks themselves are freed
  // with CoTaskMemFree after the loop.
  for (LONG i = 0; i < count; ++i) {
    kx::BStr name = kx::BStr::Attach(names[i]);
    LONG handle = -1;
    KXVALUE value{};
    kx::BStr text;
    std::string shown;
    // A variable whose lookup or read fails still gets its row, with an empty value.
    if (kernel->FindVariable(name.get(), &handle) == S_OK &&
        kernel->GetValue(handle, &value, text.Put()) == S_OK) {
      shown = ValueText(value, text);
    }
    // The TYPE column shows the raw code from EnumVariables, printed as a long to match %ld.
    std::printf("%-32s %6ld  %s\n", name.Utf8().c_str(), static_cast<long>(types[i]),
                shown.c_str());
  }
  CoTaskMemFree(names);
  CoTaskMemFree(types);
  return 0;
}

int Get(const std::string& name) {
  std::string error;
  auto kernel = OpenKernel(&error);
  if (!kernel) return Fail(error);
  kx::BStr bname(name);
  LONG handle = -1;
  // Both the lookup and the read must return exactly S_OK.
  if (kernel->FindVariable(bname.get(), &handle) != S_OK) return Fail("no variable " + name);
  KXVALUE value{};
  kx::BStr text;
  HRESULT hr = kernel->GetValue(handle, &value, text.Put());
  if (hr != S_OK) return Fail("cannot read " + name + " (" + HexResult(hr) + ")");
  std::cout << ValueText(value, text) << "\n";
  return 0;
}

int Set(const std::string& name, const std::string& valueText) {
  std::string error;
  auto kernel = OpenKernel(&error);
  if (!kernel) return Fail(error);
  kx::BStr bname(name);
  LONG handle = -1;
  if (kernel->FindVariable(bname.get(), &handle) != S_OK) return Fail("no variable " + name);
  // A text value: the kernel converts it to the variable's own type.
  KXVALUE value{};
  // Only the type field is set, and the rest of the union stays zeroed; the text itself travels as
  // the separate BSTR argument.
  value.type = KXT_STRING16;
  kx::BStr text(valueText);
  HRESULT hr = kernel->PutValue(handle, value, text.get());
  if (hr != S_OK) return Fail("cannot write " + name + " (" + HexResult(hr) + ")");
  // Success prints nothing, so only the exit code tells.
  return 0;
}

}  // namespace

void AddVarCommands(CLI::App& app, Runner* runner) {
  CLI::App* var = app.add_subcommand("var", "kernel variables of the active project");
  var->require_subcommand(1);
  // list takes no options, so its runner is the plain function.
  var->add_subcommand("list", "every variable with its type code and value")
      ->callback([runner] { *runner = List; });

  // get and set bind their NAME option to this one string. Only the subcommand that is parsed
  // fills it, and its runner reads it afterwards.
  auto name = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  CLI::App* get = var->add_subcommand("get", "print one variable's value");
  get->add_option("NAME", *name, "variable name")->required();
  get->callback([runner, name] { *runner = [name] { return Get(*name); }; });

  CLI::App* set = var->add_subcommand("set", "write a variable (the kernel converts the text)");
  set->add_option("NAME", *name, "variable name")->required();
  set->add_option("VALUE", *value, "new value")->required();
  set->callback([runner, name, value] { *runner = [name, value] { return Set(*name, *value); }; });
}

}  // namespace kxlog
