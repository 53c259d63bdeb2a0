/*
 * Keeps undo entries in a vector, oldest first; new ones join at the back and TakeLast removes
 * them there.
 */
#include "proc/TIEUndoStore.h"

#include "platform/EIEException.h"

void TIEUndoStore::Add(std::unique_ptr<TObject> Obj, const TIEUndoStoreInfo& Info) {
  fEntries.push_back(Entry{std::move(Obj), Info});
}

void TIEUndoStore::ClearEntry(int index) {
  At(index); // range check
  fEntries.erase(fEntries.begin() + index);
}

void TIEUndoStore::Clear() {
  fEntries.clear();
}

std::unique_ptr<TObject> TIEUndoStore::TakeLast(TIEUndoStoreInfo& Info) {
  // Info stays untouched on an empty store, so test the result before using it.
  if (fEntries.empty()) return nullptr;
  Entry e = std::move(fEntries.back());
  fEntries.pop_back();
  Info = e.Info;
  return std::move(e.Obj);
}

const TIEUndoStore::Entry& TIEUndoStore::At(int index) const {
  if (index < 0 || index >= Count()) throw EIEException(TIEMessage::IndexOutOfBounds, index);
  return fEntries[static_cast<size_t>(index)];
}

TIEUndoStore::Entry& TIEUndoStore::At(int index) {
  // Shares the const overload's range check.
  return const_cast<Entry&>(static_cast<const TIEUndoStore*>(this)->At(index));
}
