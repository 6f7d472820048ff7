// The text server: texts by number, key and group in several languages,
// and text references (text_reference.h), through IKXTextServer and
// IKXTextServer2.
//
// A language of 0 means the server's language (1031 until SetLanguage). A
// text missing in the language asked for is taken from the server's
// language. Keys are given with or without "@"; GetTextKeyById answers
// without it. AddText also stores the text in the project database when the
// server has one.
#pragma once

#include <atomic>
#include <memory>

#include "kestrix/runtime.h"
#include "module_state.h"
#include "project_database.h"
#include "text_catalog.h"

namespace kxrt {

class TextServer final : public IKXTextServer2, RefCounted {
 public:
  // A server with one reference; db may be null.
  static TextServer* Create(const std::vector<TextRow>& texts,
                            std::shared_ptr<ProjectDatabase> db);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IKXTextServer
  HRESULT GetTextById(LONG language, LONG textId, LONG reserved, BSTR* text) override;
  HRESULT GetGroupText(LONG language, BSTR key, LONG group, LONG reserved, BSTR* text,
                       LONG* textId) override;
  HRESULT AddText(LONG language, LONG textId, BSTR key, LONG group, BSTR text) override;
  HRESULT PrepareTextReference(LONG language, BSTR text, LONG maxTextId, BSTR* reference,
                               LONG* textId) override;
  HRESULT LookupTextKey(BSTR key, LONG group, LONG* textId) override;
  HRESULT ResolveText(LONG language, BSTR text, LONG reserved, BSTR* result) override;

  // IKXTextServer2
  HRESULT GetLanguage(LONG* language) override;
  HRESULT SetLanguage(LONG language) override;
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT GetTextKeyById(LONG textId, LONG* maxTextId, BSTR* key) override;

 private:
  explicit TextServer(std::shared_ptr<ProjectDatabase> db) : db_(std::move(db)) {}
  ~TextServer() override = default;
  // The text of id in language, else in the server's language.
  bool Lookup(LONG language, LONG id, std::u16string* text) const;
  LONG Effective(LONG language) const { return language > 0 ? language : language_.load(); }

  TextCatalog catalog_;
  std::atomic<LONG> language_{1031};
  std::shared_ptr<ProjectDatabase> db_;
};

}  // namespace kxrt
