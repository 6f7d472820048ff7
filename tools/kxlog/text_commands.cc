// kxlog text: the runtime's texts, which entries name by key ("@Key|params")
// and which queries show in the language asked for.
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "kx/bstr.h"
#include "log_server_client.h"

namespace kxlog {
namespace {

// Every group: keys are looked up across groups, as the log server does.
constexpr LONG kAnyGroup = 99999999;

// add and resolve each get their own instance, and fields a subcommand has no option for keep
// these defaults.
struct TextOptions {
  std::string key, text, reference;
  int32_t language = 1033;
  int32_t id = 0;
  int32_t group = 0;
};

int Add(const TextOptions& opt) {
  std::string error;
  kx::ComPtr<IKXTextServer2> texts = OpenTextServer(&error);
  if (!texts) return Fail(error);
  // Strips one leading @, so "@Greeting" and "Greeting" name the same key.
  const std::string key = !opt.key.empty() && opt.key[0] == '@' ? opt.key.substr(1) : opt.key;
  // A key may not contain '|', since references separate the key from its parameters with it.
  if (key.empty() || key.find('|') != std::string::npos) {
    return Fail("a text key is not empty and holds no '|'");
  }
  kx::BStr k(key), text(opt.text);
  LONG id = opt.id;
  LONG known = 0;
  // Any answer other than S_OK counts as an unknown key.
  const bool exists = texts->LookupTextKey(k.get(), kAnyGroup, &known) == S_OK;
  // Without --id, an existing key keeps its number and a new key is refused. With --id, a key
  // known as 12 is accepted with --id 12, which replaces its text in this language, but refused
  // with --id 13.
  if (id == 0) {
    if (!exists) return Fail("\"" + key + "\" is a new key: give its text number with --id");
    id = known;
  } else if (exists && known != id) {
    return Fail("\"" + key + "\" is text " + std::to_string(known) + " already");
  }
  const HRESULT hr = texts->AddText(opt.language, id, k.get(), opt.group, text.get());
  // Only failure codes are refused here, unlike the exact S_OK checks elsewhere in this file.
  if (FAILED(hr)) return Fail("the text server refused the text (" + HexResult(hr) + ")");
  std::cout << "text " << id << " \"" << key << "\" in language " << opt.language << "\n";
  return 0;
}

int Resolve(const TextOptions& opt) {
  std::string error;
  kx::ComPtr<IKXTextServer2> texts = OpenTextServer(&error);
  if (!texts) return Fail(error);
  kx::BStr in(opt.reference), out;
  // The reference goes to the server as typed, @ or $ prefix included.
  const HRESULT hr = texts->ResolveText(opt.language, in.get(), 0, out.Put());
  if (hr != S_OK) return Fail("\"" + opt.reference + "\" names no known text");
  std::cout << out.Utf8() << "\n";
  return 0;
}

}  // namespace

void AddTextCommands(CLI::App& app, Runner* runner) {
  CLI::App* text = app.add_subcommand("text", "the runtime's texts that entries refer to by key");
  // text does nothing on its own; exactly one of add or resolve must follow it.
  text->require_subcommand(1);

  // The parser's bound fields and the deferred runner must point at the same object after this
  // function returns, so both hold it through a shared_ptr.
  auto add = std::make_shared<TextOptions>();
  CLI::App* a = text->add_subcommand("add", "add or replace a text of a key in one language");
  a->add_option("KEY", add->key, "the key (entries write \"@KEY|param|...\")")->required();
  a->add_option("TEXT", add->text, "the text; %1..%9 take the entry's parameters")->required();
  a->add_option("--language", add->language, "language identifier (default 1033)");
  a->add_option("--id", add->id, "the text's number (needed for a new key)")
      ->check(CLI::Range(1, 2147483647));
  a->add_option("--group", add->group, "text group (default 0)");
  // The callback fires after parsing, when the fields already hold the parsed values. The runner
  // keeps its own copy of the pointer.
  a->callback([runner, add] { *runner = [add] { return Add(*add); }; });

  auto resolve = std::make_shared<TextOptions>();
  CLI::App* r = text->add_subcommand("resolve", "show a text reference in a language");
  r->add_option("REFERENCE", resolve->reference, "\"@KEY|param\" or \"$NUMBER|param\"")->required();
  r->add_option("--language", resolve->language, "language identifier (default 1033)");
  r->callback([runner, resolve] { *runner = [resolve] { return Resolve(*resolve); }; });
}

}  // namespace kxlog
