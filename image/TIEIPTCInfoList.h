// IPTC records: (record, dataset, bytes) items in file order, the IPTC-IIM standard buffer
// (optionally inside a Photoshop 3.0 "8BIM" 0x0404 resource) and an own stream format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TStream;

class TIEIPTCInfoList {
public:
  struct Item {
    int32_t RecordNumber = 0, DataSet = 0;
    std::vector<uint8_t> Data;
    friend bool operator==(const Item&, const Item&) = default;
  };

  void Clear();
  int GetCount() const { return static_cast<int>(fItems.size()); }
  bool Empty() const { return fItems.empty(); }
  int AddStringItem(int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);
  int AddBufferItem(int32_t ARecordNumber, int32_t ADataSet, int32_t BufferLength, const void* Buffer);
  void InsertStringItem(int Index, int32_t ARecordNumber, int32_t ADataSet, const std::string& Value);
  void DeleteItem(int Index);
  int IndexOf(int32_t ARecordNumber, int32_t ADataSet) const; // first match or -1
  std::string GetStrings(int Index) const;                    // the item's bytes as text
  void SetStrings(int Index, const std::string& Value);
  // Index out of range raises EIEException "Index out of bounds (%d)".
  const std::vector<uint8_t>& GetItemData(int Index) const { return At(Index).Data; }
  int32_t GetItemLength(int Index) const { return static_cast<int32_t>(GetItemData(Index).size()); }
  int32_t GetRecordNumber(int Index) const { return At(Index).RecordNumber; }
  void SetRecordNumber(int Index, int32_t v);
  int32_t GetDataSet(int Index) const { return At(Index).DataSet; }
  void SetDataSet(int Index, int32_t v);
  const std::vector<Item>& Items() const { return fItems; }

  // Own format: 4 zero bytes, 32-bit count, per item its three 32-bit numbers (record, dataset,
  // length) and its bytes, little-endian. LoadFromStream replaces the list; false (list empty)
  // when the stream does not hold a whole list.
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  // IPTC-IIM datasets, with WriteHeader inside a "Photoshop 3.0" block as resource "8BIM" 0x0404,
  // without it behind a record version 2:00. Empty items and 2:00 items are not written; an
  // item of 32768 bytes or more takes the extended length 0x80 0x04 + 4 bytes; odd totals get a
  // 0 byte. Empty result when the list is empty.
  std::vector<uint8_t> SaveToStandardBuffer(bool WriteHeader) const;
  // Replaces the list with the datasets of Buffer (a Photoshop block is searched for its 0x0404
  // resource); an item running past the end ends the reading, an item over the metadata value
  // cap is skipped. True when at least one item was read; UserChanged becomes false.
  bool LoadFromStandardBuffer(const void* Buffer, size_t BufferLength);

  // Set by every change of the items, cleared by LoadFromStandardBuffer.
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool v) { fUserChanged = v; }
  bool operator==(const TIEIPTCInfoList& o) const { return fItems == o.fItems; }

private:
  Item& At(int Index);
  const Item& At(int Index) const;
  std::vector<Item> fItems;
  bool fUserChanged = false;
};
