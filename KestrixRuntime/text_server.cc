/*
 * Serves texts from a TextCatalog filled once at creation, with an atomic current language and an
 * optional shared project database. Every text read goes through Lookup, which tries the requested
 * language (0 meaning the current one) and then the current language. Key searches go through the
 * catalog's FindKey. Reference resolution runs ResolveTextReference with lookups bound to the
 * requested language. AddText writes to the catalog first and then, when there is a database, to
 * the database.
 */
#include "text_server.h"

#include "kx/utf.h"
#include "text_reference.h"
#include "kx/bstr.h"

namespace kxrt {
namespace {


}  // namespace

TextServer* TextServer::Create(const std::vector<TextRow>& texts,
                               std::shared_ptr<ProjectDatabase> db) {
  auto* server = new TextServer(std::move(db));
  // Rows are added in order, so a later row for the same number and language replaces an earlier
  // one.
  for (const TextRow& row : texts) server->catalog_.Add(row);
  return server;
}

HRESULT TextServer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IID_IUnknown gets the IKXTextServer base, so identity queries return one pointer.
  if (riid == IID_IUnknown || riid == IID_IKXTextServer) {
    *ppv = static_cast<IKXTextServer*>(this);
  } else if (riid == IID_IKXTextServer2) {
    *ppv = static_cast<IKXTextServer2*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

bool TextServer::Lookup(LONG language, LONG id, std::u16string* text) const {
  // With 1036 unknown and the server at 1031, the first lookup misses and the second finds the
  // German text; with language 0 both lookups use the server's language.
  return catalog_.Text(Effective(language), id, text) || catalog_.Text(language_.load(), id, text);
}

HRESULT TextServer::GetTextById(LONG language, LONG textId, LONG, BSTR* text) {
  if (!text) return E_POINTER;
  std::u16string s;
  *text = Lookup(language, textId, &s) ? kx::NewBstr(s) : nullptr;
  return *text ? S_OK : S_FALSE;
}

HRESULT TextServer::GetGroupText(LONG language, BSTR key, LONG group, LONG, BSTR* text,
                                 LONG* textId) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (textId) *textId = 0;
  LONG id = catalog_.FindKey(kx::AsView(key), group);
  std::u16string s;
  // An empty text counts as not found here, unlike in GetTextById.
  if (id == 0 || !Lookup(language, id, &s) || s.empty()) return S_FALSE;
  *text = kx::NewBstr(s);
  if (textId) *textId = id;
  return S_OK;
}

HRESULT TextServer::AddText(LONG language, LONG textId, BSTR key, LONG group, BSTR text) {
  // Numbers must be positive, because 0 means unknown in FindKey and LookupTextKey.
  if (textId <= 0) return E_INVALIDARG;
  // Language 0 is stored under the current language, and the key is stored without its "@".
  TextRow row{textId, Effective(language), std::u16string(StripAt(kx::AsView(key))), group,
              std::u16string(kx::AsView(text))};
  catalog_.Add(row);
  if (db_) {
    kx::Status s = db_->PutText(row);
    // The catalog already holds the new text, so a failed database write returns its error while
    // the in-memory change stays.
    if (!s.ok()) return s.ToHResult();
  }
  return S_OK;
}

HRESULT TextServer::PrepareTextReference(LONG, BSTR text, LONG maxTextId, BSTR* reference,
                                         LONG* textId) {
  if (!reference) return E_POINTER;
  *reference = nullptr;
  if (textId) *textId = 0;
  TextReference ref;
  if (!ParseTextReference(kx::AsView(text), &ref)) return S_FALSE;
  // The third argument narrows the key to a group; 99999999 means any.
  LONG id = ref.byKey ? catalog_.FindKey(ref.key, maxTextId) : ref.id;
  std::u16string probe;
  // Lookup with language 0 tries the current language only, so a number whose text exists only in
  // other languages is refused.
  if (id == 0 || !Lookup(0, id, &probe)) return S_FALSE;
  // Keeps rest after the numbered head: "@ILOG_ERROR_14|$D:\x.KXL" with number 4711 becomes
  // "$4711|$D:\x.KXL".
  std::u16string out = u"$" + kx::Utf8ToUtf16(std::to_string(id)) + ref.rest;
  *reference = kx::NewBstr(out);
  if (textId) *textId = id;
  return S_OK;
}

HRESULT TextServer::LookupTextKey(BSTR key, LONG group, LONG* textId) {
  if (!textId) return E_POINTER;
  *textId = catalog_.FindKey(kx::AsView(key), group);
  return *textId ? S_OK : S_FALSE;
}

HRESULT TextServer::ResolveText(LONG language, BSTR text, LONG, BSTR* result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  std::u16string out;
  HRESULT hr = ResolveTextReference(
      kx::AsView(text), [&](LONG id, std::u16string* t) { return Lookup(language, id, t); },
      [&](std::u16string_view key, std::u16string* t) {
        // Keys inside references match in any group.
        LONG id = catalog_.FindKey(key, kAnyTextGroup);
        return id != 0 && Lookup(language, id, t);
      },
      &out);
  // S_FALSE from an unknown head passes through with result left null.
  if (hr != S_OK) return hr;
  *result = kx::NewBstr(out);
  return *result ? S_OK : E_OUTOFMEMORY;
}

HRESULT TextServer::GetLanguage(LONG* language) {
  if (!language) return E_POINTER;
  *language = language_.load();
  return S_OK;
}

HRESULT TextServer::SetLanguage(LONG language) {
  // Values of 0 or below are refused, since 0 stands for the current language.
  if (language <= 0) return E_INVALIDARG;
  language_.store(language);
  return S_OK;
}

HRESULT TextServer::GetTextKeyById(LONG textId, LONG*, BSTR* key) {
  if (!key) return E_POINTER;
  std::u16string s;
  *key = catalog_.KeyOf(textId, &s) ? kx::NewBstr(s) : nullptr;
  return *key ? S_OK : S_FALSE;
}

}  // namespace kxrt
