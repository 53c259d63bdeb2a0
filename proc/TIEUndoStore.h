// Undo and redo stores of the processing object: an ordered list, oldest first.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/IETypes.h"

enum class TIEUndoSource : uint8_t {
  ieuUnknown,
  ieuImage,
  ieuSelection,
  ieuObject,
  ieuLayer,
  ieuFullLayer,
  ieuObjectsAndLayers
};

struct TIEUndoStoreInfo {
  std::string Caption;
  TIEUndoSource Source = TIEUndoSource::ieuUnknown;
  int32_t Operation = -1;
  int32_t MViewIndex = -1;
  int32_t LayerIndex = -1;
};

class TIEUndoStore {
public:
  int Count() const { return static_cast<int>(fEntries.size()); }
  // Appends an entry; the store owns Obj from now on.
  void Add(std::unique_ptr<TObject> Obj, const TIEUndoStoreInfo& Info);
  // Frees the entry's object and removes it (indexes above shift down).
  void ClearEntry(int index);
  void Clear();
  // Removes the newest entry and hands it over.
  std::unique_ptr<TObject> TakeLast(TIEUndoStoreInfo& Info);

  const std::string& Captions(int index) const { return At(index).Info.Caption; }
  void SetCaptions(int index, const std::string& v) { At(index).Info.Caption = v; }
  TObject* UndoObjects(int index) const { return At(index).Obj.get(); }
  TIEUndoSource UndoSources(int index) const { return At(index).Info.Source; }
  int UndoOperations(int index) const { return At(index).Info.Operation; }
  int MViewIndexes(int index) const { return At(index).Info.MViewIndex; }
  int LayerIndexes(int index) const { return At(index).Info.LayerIndex; }
  const TIEUndoStoreInfo& Info(int index) const { return At(index).Info; }

private:
  struct Entry {
    std::unique_ptr<TObject> Obj;
    TIEUndoStoreInfo Info;
  };
  const Entry& At(int index) const;
  Entry& At(int index);
  std::vector<Entry> fEntries;
};
