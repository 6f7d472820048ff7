// IKXLogConfig: the catalogue of categories and events, as clients see it.
//
// Caller errors: a null identifier pointer is E_POINTER, a null name, or one
// with a NUL or a lone surrogate, E_INVALIDARG (an empty, non-null name is a
// name like any other); names longer than 255 units are cut to 255, or 254
// where the cut would split a surrogate pair.
#include <cstring>

#include "catalogue/catalogue.h"
#include "catalogue/catalogue_rules.h"
#include "frame/server_object.h"
#include "kx/bstr.h"
#include "runtime/named_lock.h"

namespace kxls {
namespace {

std::u16string_view ViewOf(BSTR s) { return {s, SysStringLen(s)}; }

BSTR NewBstr(const std::u16string& s) {
  return SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
}

// Fills the caller's out-arrays from an ordered map of records: each non-null
// array pointer gets an array of map.size() elements. The count is set to 0
// first; an empty map leaves the array pointers as they are.
template <typename Map>
HRESULT FillArrays(const Map& records, LONG** ids, BSTR** names, LONG** nameIds, LONG* count) {
  *count = 0;
  const size_t n = records.size();
  if (n == 0) return S_OK;
  LONG* idArray = nullptr;
  BSTR* nameArray = nullptr;
  LONG* nameIdArray = nullptr;
  bool failed = false;
  if (ids && !(idArray = static_cast<LONG*>(CoTaskMemAlloc(n * sizeof(LONG))))) failed = true;
  if (names && !(nameArray = static_cast<BSTR*>(CoTaskMemAlloc(n * sizeof(BSTR))))) failed = true;
  if (nameIds && !(nameIdArray = static_cast<LONG*>(CoTaskMemAlloc(n * sizeof(LONG))))) {
    failed = true;
  }
  if (failed) {
    CoTaskMemFree(idArray);
    CoTaskMemFree(nameArray);
    CoTaskMemFree(nameIdArray);
    if (ids) *ids = nullptr;
    if (names) *names = nullptr;
    if (nameIds) *nameIds = nullptr;
    return E_OUTOFMEMORY;
  }
  size_t i = 0;
  for (const auto& [id, r] : records) {
    if (idArray) idArray[i] = r.Id;
    if (nameArray) nameArray[i] = NewBstr(r.Name);
    if (nameIdArray) nameIdArray[i] = r.NameId;
    ++i;
  }
  if (ids) *ids = idArray;
  if (names) *names = nameArray;
  if (nameIds) *nameIds = nameIdArray;
  *count = static_cast<LONG>(i);
  return S_OK;
}

// The results clients have always been given for an addition.
constexpr HRESULT kNameExistsDisabled = 0x10D5;  // the name exists and is disabled
constexpr HRESULT kUnknownCategory = 0x527;

HRESULT AdditionResult(RecordAddition added) {
  switch (added) {
    case RecordAddition::kDone: return S_OK;
    case RecordAddition::kNameExistsDisabled: return kNameExistsDisabled;
    case RecordAddition::kNotInserted: return S_FALSE;
    case RecordAddition::kInvalidName: return E_INVALIDARG;
    case RecordAddition::kUnknownCategory: return kUnknownCategory;
    case RecordAddition::kOutOfMemory: return E_OUTOFMEMORY;
  }
  return E_FAIL;
}

}  // namespace

HRESULT CKXEInterface::AddCategory(BSTR bstrName, LONG lNameID, LONG* plCatID) {
  if (!plCatID) return E_POINTER;
  if (!bstrName) return E_INVALIDARG;
  // A wanted identifier below 1000 (negative ones too) makes a disabled category.
  const bool disabled = CategoryStartsDisabled(*plCatID);
  int32_t id = *plCatID;
  const RecordAddition added =
      catalogue().AddCategory(ViewOf(bstrName), lNameID, disabled, &id, true);
  *plCatID = id;
  return AdditionResult(added);
}

HRESULT CKXEInterface::AddEvent(LONG lCatID, BSTR bstrName, LONG lNameID, LONG* plEvent) {
  if (!plEvent) return E_POINTER;
  if (!bstrName) return E_INVALIDARG;
  int32_t id = *plEvent;
  const RecordAddition added =
      catalogue().AddEvent(lCatID, ViewOf(bstrName), lNameID, false, &id, true);
  *plEvent = id;
  return AdditionResult(added);
}

HRESULT CKXEInterface::EnumCategories(LONG** pplCatIDs, BSTR** ppbstrNames, LONG** pplNameIDs,
                                      LONG* plCount) {
  if (!plCount) return E_POINTER;
  NamedLockGuard lock(LogbookLock(), "EnumCategories");
  // Clients look names up through the lists: a record another process added
  // a moment ago must be in them (two stats when nothing changed).
  catalogue().Follow(/*force=*/true);
  return FillArrays(catalogue().categories(), pplCatIDs, ppbstrNames, pplNameIDs, plCount);
}

HRESULT CKXEInterface::CatID2Name(LONG lCatID, BSTR* pbstrName, LONG* plNameID) {
  NamedLockGuard lock(LogbookLock(), "CatID2Name");
  catalogue().Follow(/*force=*/false);
  CategoryRecord* category = catalogue().FindCategoryById(lCatID);
  if (!category) return S_FALSE;
  if (pbstrName) *pbstrName = NewBstr(category->Name);
  if (plNameID) *plNameID = category->NameId;
  return S_OK;
}

HRESULT CKXEInterface::EnumEvents(LONG lCatID, LONG** pplEvents, BSTR** ppbstrNames,
                                  LONG** pplNameIDs, LONG* plCount) {
  if (!plCount) return E_POINTER;
  NamedLockGuard lock(LogbookLock(), "EnumEvents");
  catalogue().Follow(/*force=*/true);
  *plCount = 0;
  CategoryRecord* category = catalogue().FindCategoryById(lCatID);
  if (!category) return kUnknownCategory;
  if (!category->Events) return S_OK;
  return FillArrays(*category->Events, pplEvents, ppbstrNames, pplNameIDs, plCount);
}

HRESULT CKXEInterface::Event2Name(LONG lCatID, LONG lEvent, BSTR* pbstrName, LONG* plNameID) {
  NamedLockGuard lock(LogbookLock(), "Event2Name");
  catalogue().Follow(/*force=*/false);
  if (!catalogue().FindCategoryById(lCatID)) return kUnknownCategory;
  EventRecord* event = catalogue().FindEventById(lCatID, lEvent);
  if (!event) return S_FALSE;
  if (pbstrName) *pbstrName = NewBstr(event->Name);
  if (plNameID) *plNameID = event->NameId;
  return S_OK;
}

}  // namespace kxls
