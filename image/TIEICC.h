// One ICC colour profile: its bytes, its header facts and at most one transform (Little CMS).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/IETypes.h"

class TStream;
class TIEBitmap;

// Load or assign a profile first, then call Transform or one of the bitmap methods on the source
// profile, passing the destination profile as an argument. The object owns both engine handles and
// releases them in Clear, which the destructor calls.
class TIEICC {
public:
  TIEICC();
  ~TIEICC();
  // A copied object would release the same handles twice; Assign makes an independent copy.
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // The load methods return true only when the engine accepted the profile.
  bool LoadFromBuffer(const void* buffer, int bufferlen);
  bool LoadFromStream(TStream& Stream, bool StandardICC);
  bool LoadFromFile(const std::string& FileName);
  // StandardICC must match the value used for loading: true is the bare profile, false puts a
  // 4-byte length before it.
  void SaveToStream(TStream& Stream, bool StandardICC) const;
  bool SaveToFile(const std::string& FileName) const;
  void Assign(const TIEICC* source);
  void Clear();

  bool IsValid() const { return fProfile != nullptr; }
  bool IsTransforming() const { return fTransform != nullptr; }
  // Set when a transform is freed, reset by Clear, and open to the caller through SetApplied.
  bool IsApplied() const { return fApplied; }
  void SetApplied(bool v) { fApplied = v; }
  const std::vector<uint8_t>& Raw() const { return fRaw; }
  int RawLen() const { return static_cast<int>(fRaw.size()); }
  const std::string& Description() const { return fDescription; }
  const std::string& Copyright() const { return fCopyright; }
  const std::string& InputColorSpace() const { return fInputColorSpace; }
  const std::string& OutputColorSpace() const { return fOutputColorSpace; }

  void FreeTransform();
  bool CheckTransform(TIECMSColorSpace InputFormat) const;
  bool InitTransform(TIEICC& Destination, TIECMSColorSpace InputFormat, uint32_t Flags, int Intent,
                     TIECMSColorSpace OutputFormat);
  bool Transform(TIEICC& Destination, TIECMSColorSpace InputFormat, TIECMSColorSpace OutputFormat, int Intent,
                 uint32_t Flags, const void* InputBuffer, void* OutputBuffer, int ImageWidth);
  bool Apply(TIEBitmap& SourceBitmap, TIECMSColorSpace SourceFormat, uint32_t Flags, int Intent,
             TIEICC& DestinationProfile, TIECMSColorSpace DestinationFormat, TIEBitmap& DestinationBitmap);
  // Converts in place, so each row must be long enough for the larger of the two layouts.
  bool Apply2(TIEBitmap& Bitmap, TIECMSColorSpace SourceFormat, uint32_t Flags, int Intent,
              TIEICC& DestinationProfile, TIECMSColorSpace DestinationFormat);
  bool ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile);

  void Assign_sRGBProfile();
  void Assign_AdobeRGB1998();
  void Assign_CMYKProfile();
  void Assign_LabProfile() { Clear(); }
  void Assign_D50Profile() { Clear(); }
  void Assign_XYZProfile() { Clear(); }

private:
  void ReadHeader();
  bool Open();

  // Kept in full for saving and for Assign, even when the engine could not open it.
  std::vector<uint8_t> fRaw;
  std::string fDescription, fCopyright;
  std::string fInputColorSpace, fOutputColorSpace;
  bool fApplied = false;
  void* fProfile = nullptr;   // cmsHPROFILE
  void* fTransform = nullptr; // cmsHTRANSFORM
  // The arguments of the kept transform, meaningful only while fTransform is set.
  TIECMSColorSpace fInputFormat = TIECMSColorSpace::iecmsRGB, fOutputFormat = TIECMSColorSpace::iecmsRGB;
  int fIntent = 0;
  uint32_t fFlags = 0;
  // Not owned: it is only compared with the address of the next destination, never read through.
  const TIEICC* fTransformDest = nullptr;
};
