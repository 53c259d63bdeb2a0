// TIEBitmap: one raster image (size, pixel format, rows, alpha channel, palette, parameters).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/IETypes.h"
#include "platform/TColor.h"

// TIEBitmap uses these types only through pointers, references and unique_ptr, so forward
// declarations are enough here. A source file that calls into one of them must include its header.
class TIOParams;
class TIEICC;
class TIEFileBuffer;
class TIEMask;
class TStream;
class VIvidiVoVO;
class ZOreraVeRovu;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// The defaults do not mean empty to a caller that counts both edges: 0, 0, 0, 0 then covers the
// single pixel at the origin.
struct TIERect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0; // both edges inclusive where a caller says so
};

// The abstract row-access interface shared with TIEDibbitmap.
class TIEBaseBitmap : public TObject {
public:
  ~TIEBaseBitmap() override = default;
  virtual uint8_t* GetScanline(int Row) = 0;
  virtual int GetBitCount() = 0;
  virtual int GetHeight() = 0;
  virtual int GetWidth() = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  virtual TIEPixelFormat GetPixelFormat() = 0;
  // Kept in 64 bits so that row length times row number does not overflow: 120000-byte rows times
  // 40000 rows is 4.8 billion, beyond a 32-bit integer.
  virtual int64_t GetRowLen() = 0;
  virtual TRGB* GetPaletteBuffer() = 0;
  virtual TRGB GetPalette(int index) = 0;
  virtual void SetPalette(int index, TRGB Value) = 0;
  virtual int GetPaletteLength() = 0;
  virtual int GetPaletteUsed() = 0;
  virtual void SetPaletteUsed(int Value) = 0;
  // The fourth argument is FillValue here but Alpha in the TColor overload. Allocate(w, h, format,
  // 255) therefore sets the fill value and leaves Alpha at its default. Default arguments of
  // virtual methods come from the static type of the call, so the overrides must repeat the same
  // values.
  virtual bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat,
                        double FillValue = -1, int Alpha = 255) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) = 0;
  virtual void Assign(TIEBaseBitmap* Source) = 0;
  virtual void AssignImage(TIEBaseBitmap* Source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap* Dest) = 0;

  // These short names are not virtual. Each forwards to its virtual getter, so a derived class
  // changes the result by overriding the getter and not the short name.
  int Width() { return GetWidth(); }
  int Height() { return GetHeight(); }
  int BitCount() { return GetBitCount(); }
  TIEPixelFormat PixelFormat() { return GetPixelFormat(); }
  int64_t RowLen() { return GetRowLen(); }
  uint8_t* Scanline(int Row) { return GetScanline(Row); }
  TRGB* PaletteBuffer() { return GetPaletteBuffer(); }
  int PaletteUsed() { return GetPaletteUsed(); }
  int PaletteLength() { return GetPaletteLength(); }
  TIEDataAccess Access() const { return fAccess; }
  // Replaces the whole access set and does nothing else: a row already fetched is neither flushed
  // nor fetched again by this call.
  void SetAccess(TIEDataAccess a) { fAccess = a; }

protected:
  TIEDataAccess fAccess{TIEDataAccessItem::iedRead, TIEDataAccessItem::iedWrite};
};

class TIEBitmap : public TIEBaseBitmap {
public:
  // ------------------------------------------------------------------ creation
  TIEBitmap();
  TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
            int Alpha = 255);
  TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255);
  // A constructor cannot hand back the bool that Read returns. Code that needs that result should
  // default-construct the bitmap and call Read itself.
  TIEBitmap(const std::string& FileName, TIOParams* IOParams = nullptr); // Read(FileName, IOParams, true)
  TIEBitmap(const void* Buffer, int64_t BufferSize, TIOFileType Format);
  explicit TIEBitmap(TIEBitmap* image);      // Assign
  // With inclusive edges, Left = 10 and Right = 19 select 10 columns, so the width is Right - Left
  // + 1.
  TIEBitmap(TIEBitmap* image, TIERect Rect); // rectangle copy, edges inclusive
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                         TIELocation ImageLocation);
  // Defined outside the header because the unique_ptr members of forward-declared types, such as
  // TIOParams and TIEICC, can only be destroyed where those types are complete.
  ~TIEBitmap() override;
  // A memberwise copy would leave two objects sharing raw row and block pointers. Declaring these
  // also suppresses the implicit move operations, so duplicate pixels with Assign and pass
  // ownership in a unique_ptr.
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // Unlike the private ReleaseStore, this also touches the colour profile, so internal steps that
  // must keep the profile need ReleaseStore.
  void FreeImage(bool freeAlpha);
  void Clear();
  bool IsEmpty();

  // ---------------------------------------------------- TIEBaseBitmap overrides
  uint8_t* GetScanline(int Row) override;
  int GetBitCount() override;
  int GetHeight() override { return fHeight; }
  int GetWidth() override { return fWidth; }
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  TIEPixelFormat GetPixelFormat() override { return fPixelFormat; }
  int64_t GetRowLen() override;
  // Gives null for an empty palette, since data() on an empty vector need not be null. The pointer
  // goes stale as soon as fRGBPalette is resized.
  TRGB* GetPaletteBuffer() override { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }
  TRGB GetPalette(int index) override;
  void SetPalette(int index, TRGB Value) override;
  // Counts the entries actually stored, which is separate from the used count. A new bitmap
  // reports length 0 but used 256, so bound palette loops by the length as well.
  int GetPaletteLength() override { return static_cast<int>(fRGBPalette.size()); }
  int GetPaletteUsed() override { return fPaletteUsed; }
  // Stores the number as given, with no range check and no resizing of the palette.
  void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
  bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue = -1,
                int Alpha = 255) override;
  bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) override;
  void Assign(TIEBaseBitmap* Source) override { AssignEx(Source, true); }
  void AssignImage(TIEBaseBitmap* Source) override;
  void CopyPaletteTo(TIEBaseBitmap* Dest) override;

  // ------------------------------------------------------------ format, geometry
  int ChannelCount();
  // Converts the pixels (pixel format conversion); setting the current format does nothing.
  void SetPixelFormat(TIEPixelFormat Value);
  // Fills this image (already allocated in its target format) from Source converted to it;
  // nothing happens when the sizes differ or the formats are equal (image/IEConvert.cpp).
  void CopyAndConvertFormat(TIEBitmap* Source);
  // True when AllowedFormats is empty or holds the format; otherwise, with AutoConvert,
  // converts to the preferred allowed format (image/IEConvert.cpp).
  bool CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert);
  TIELocation Location() const { return fLocation; }
  void SetLocation(TIELocation Value);
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int Value);
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TIEMemoryAllocator Value);
  TIEBitmapOrigin Origin() const { return fOrigin; }
  // Sets the flag only and moves no rows, so the caller must make it agree with the real row
  // order.
  void SetOrigin(TIEBitmapOrigin Value) { fOrigin = Value; }
  int64_t MinFileSize() const { return fMinFileSize; }
  // Records the value for later use; the setter itself neither rebuilds nor moves the present
  // store.
  void SetMinFileSize(int64_t Value) { fMinFileSize = Value; }
  bool FullReallocate() const { return fFullReallocate; }
  void SetFullReallocate(bool v) { fFullReallocate = v; }
  // Row length for a width, bits per pixel and alignment (0 on overflow).
  static int64_t CalcRowLen(int64_t Width, int BitsPerPixel, int BitAlignment);

  // ------------------------------------------------------------ rows and pixels
  uint8_t* GetRow(int Row);
  void FreeRow(int Row);
  uint8_t* GetSegment(int Row, int Col, int Width);

  // A single bit has no address, so this format needs a getter and a setter where the accessors
  // below can return a reference.
  bool Pixels_ie1g(int x, int y);
  void SetPixels_ie1g(int x, int y, bool v);
  // x is not range-checked and the pixel format is not tested; both are the caller's duty. The
  // reference points into the row from GetScanline, and fWorkingRow tracks one row at a time, so
  // finish with one row before fetching another. Loops run faster by taking the scanline once per
  // row.
  uint8_t& Pixels_ie8(int x, int y) { return GetScanline(y)[x]; }
  // The cast comes before the index, so x counts pixels and not bytes: x = 10 lies 20 bytes into
  // the row here and 40 bytes in for Pixels_ie32f.
  uint16_t& Pixels_ie16g(int x, int y) { return reinterpret_cast<uint16_t*>(GetScanline(y))[x]; }
  TRGB& Pixels_ie24RGB(int x, int y) { return reinterpret_cast<TRGB*>(GetScanline(y))[x]; }
  TRGBA& Pixels_ie32RGB(int x, int y) { return reinterpret_cast<TRGBA*>(GetScanline(y))[x]; }
  float& Pixels_ie32f(int x, int y) { return reinterpret_cast<float*>(GetScanline(y))[x]; }
  TCMYK& Pixels_ieCMYK(int x, int y) { return reinterpret_cast<TCMYK*>(GetScanline(y))[x]; }
  TCIELab& Pixels_ieCIELab(int x, int y) { return reinterpret_cast<TCIELab*>(GetScanline(y))[x]; }
  TRGB48& Pixels_ie48RGB(int x, int y) { return reinterpret_cast<TRGB48*>(GetScanline(y))[x]; }
  // The pointer can be stepped along its own row, but not past the last pixel into the next one:
  // rows may end in padding and need not be adjacent in memory.
  TRGB* PPixels_ie24RGB(int x, int y) { return &Pixels_ie24RGB(x, y); }
  TRGBA* PPixels_ie32RGB(int x, int y) { return &Pixels_ie32RGB(x, y); }
  TRGB48* PPixels_ie48RGB(int x, int y) { return &Pixels_ie48RGB(x, y); }
  // Any format read and written as colour.
  TRGB Pixels(int x, int y);
  void SetPixels(int x, int y, TRGB v);
  uint8_t Alpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t v);

  // ------------------------------------------------------------------- filling
  void Fill(double Value);
  void Fill(TRGBA Value);
  void FillRect(int x1, int y1, int x2, int y2, double Value);
  void AlphaFill(int Alpha);
  void AlphaFillRect(int x1, int y1, int x2, int y2, int Alpha);

  // ------------------------------------------------------------------- copying
  void AssignEx(TIEBaseBitmap* Source, bool AssignParams);
  void SwitchTo(TIEBitmap* Target);
  void Swap(TIEBitmap* Target);
  // Wraps a caller's pixel block (never freed by the container).
  void EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                         bool DoFreeImage, TIEBitmapOrigin Origin = TIEBitmapOrigin::ieboTOPLEFT);
  // Changes the canvas without scaling. BackgroundValue 536870911 forces FillAlpha 0.
  void Resize(int NewWidth, int NewHeight, double BackgroundValue = 0, int FillAlpha = 255,
              TIEHAlign HorizAlign = TIEHAlign::iehLeft, TIEVAlign VertAlign = TIEVAlign::ievTop);
  // The first four arguments are amounts to add at each side, not a new size: 10, 5, 10, 5 turns
  // 100 x 80 into 120 x 90. All six arguments are required, so a call with four numbers selects
  // the other overload and treats the third as the background and the fourth as the alpha.
  void Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue, int FillAlpha);

  // ------------------------------------------------------------ tests / values
  bool IsGrayScale(int Tolerance = 0);
  void Normalize();

  // --------------------------------------------------------------------- alpha
  TIEBitmap* AlphaChannel(); // created if missing
  // Never creates a channel, so it suits plain queries; the result is null when there is none. The
  // bitmap keeps ownership, so do not delete the pointer.
  TIEBitmap* AlphaChannelOpt() { return fAlphaChannel.get(); }
  bool HasAlphaChannel(bool Validate = false);
  void RemoveAlphaChannel(bool Merge = false, TColor BackgroundColor = clWhite);
  // Ownership passes in with the unique_ptr, so the caller's own pointer is null after the
  // std::move.
  void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value);
  std::unique_ptr<TIEBitmap> DetachAlphaChannel(bool CreateIfNotExists = false);
  void SyncAlphaChannel(bool AntiAlias = false, bool ClearHiddenContent = false);
  void SynchronizeRGBA(bool RGBAtoAlpha, bool UpdatePixelFormat);
  TIEAlphaLocation AlphaLocation();
  void SetAlphaLocation(TIEAlphaLocation Value);
  bool SyncFull();
  bool Full() const { return fFull; }
  // Stores the flag without looking at any pixel. Writing through a row pointer already held
  // leaves the flag as it was, so it must be brought up to date separately.
  void SetFull(bool v) { fFull = v; }
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool v) { fIsAlpha = v; }

  // -------------------------------------------------- masks (work bitmaps file)
  void CopyFromTIEMask(TIEMask* Mask);
  void CopyToTIEMask(TIEMask* Mask);

  // --------------------------------------------------------- params, changes
  TIOParams& Params();
  // There is no separate flag: parameters count as enabled exactly while fIOParams holds an
  // object.
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  void SetParamsEnabled(bool v);
  void Changed();
  bool Modified() const { return fModified; }
  void SetModified(bool v);
  // Empty until a caller assigns it. Invoking an empty std::function throws
  // std::bad_function_call, so test it before the call.
  TNotifyEvent OnChanged;
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& v) { fFilename = v; }
  TIOFileType FileType() const { return fFileType; }
  void SetFileType(TIOFileType v) { fFileType = v; }

  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod v) { fDefaultDitherMethod = v; }
  TIEICC& ColorProfile();
  TIEICC& RenderColorProfile();
  double BlackValue() const { return fBlackValue; }
  double WhiteValue() const { return fWhiteValue; }
  void SetBlackValue(double v) { fBlackValue = v; }
  void SetWhiteValue(double v) { fWhiteValue = v; }
  // Returns the live vector, so edits take effect at once and without any notification from this
  // accessor.
  std::vector<TRGB>& ColorMap() { return fColorMap; }
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }

  // -------------------------------------- reading and writing (dispatch layer)
  bool Read(const std::string& FileName, TIOParams* IOParams = nullptr, bool bCheckUnknown = true);
  bool Read(TStream& Stream, TIOFileType FileType = 0, TIOParams* IOParams = nullptr);
  bool Read(const void* Buffer, int64_t BufferSize, TIOFileType FileType = 0, TIOParams* IOParams = nullptr);
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = true);
  bool LoadFromStream(TStream& Stream, TIOFileType ImageFormat = 0);
  bool LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType ImageFormat = 0);
  bool Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams = nullptr);
  bool Write(const std::string& FileName, TIOParams* IOParams = nullptr); // by extension
  bool Write(TStream& Stream, TIOFileType FileType, TIOParams* IOParams = nullptr);
  // The default type is -1 here, while the Read and LoadFrom methods default to 0, so the two
  // defaults must not be interchanged.
  bool SaveToFile(const std::string& FileName, TIOFileType ImageFormat = -1);
  bool SaveToStream(TStream& Stream, TIOFileType ImageFormat);

  // I/O and processing objects created on demand for this image (owned). Defined beside
  // those classes (io/, proc/); both derive from TObject.
  VIvidiVoVO& RuzurAdIO();
  ZOreraVeRovu& RuzurAdProc();
  // Exposes the owning pointer itself so that code beside the concrete class can create the object
  // and store it here. The slot is null until then, and assigning to it destroys the object held
  // before.
  std::unique_ptr<TObject>& RuzurAdIOSlot() { return fRuzurAdIO; }
  std::unique_ptr<TObject>& RuzurAdProcSlot() { return fRuzurAdProc; }

  // First byte of the contiguous block (ieMemory), for tests and fast paths; null otherwise.
  uint8_t* Memory() const { return fMemory; }
  int FragmentsCount() const { return fFragmentsCount; }

  // The temporary-file store (holds a file only in the ieFile location).
  const TIEFileBuffer* FileBuffer() const { return fMemMap.get(); }
  // Test hook: ieMemory block requests of at least Bytes fail (negative: off).
  static void SetBlockFailureThreshold(int64_t Bytes);

private:
  // How a pixel block was obtained, so that it is returned to the same place.
  enum class TBlockKind : uint8_t { None, Heap, Mapped };
  // Has no destructor, so letting one go out of scope frees nothing; FreeBlock must be called. A
  // copy describes the same memory, so only one of the copies may be freed. Kind travels with the
  // pointer because heap and mapped memory are released in different ways.
  struct TBlock {
    uint8_t* Ptr = nullptr;
    size_t Size = 0;
    TBlockKind Kind = TBlockKind::None;
  };
  // Reports failure through the result, which must be checked before Out is used.
  // SetBlockFailureThreshold lets tests force that path.
  static bool AllocBlock(int64_t Size, TIEMemoryAllocator Allocator, bool Zeroed, TBlock& Out);
  static void FreeBlock(TBlock& Block);

  bool HasStore() const;
  void ReleaseStore(bool freeAlpha); // FreeImage without touching the colour profile
  bool BuildStore();
  bool BuildMemoryStore(int64_t Size);
  bool BuildFragments();
  bool BuildTBitmapStore(int64_t Size);
  void ReleaseWorkingRows();
  void FlushWorkingRow();
  uint8_t* RowAddress(int Row);
  void CopyRowsFrom(TIEBitmap* Src);
  void CopyRowsFromBase(TIEBaseBitmap* Src);
  void BuildCopyOf(TIEBitmap* src);
  void CopyColorProfileFrom(const TIEBitmap& src);
  void ChangeSize(int NewWidth, int NewHeight);
  void ResizeKeepTopLeft(int NewWidth, int NewHeight);
  void RebuildIn(TIELocation NewLocation, int NewBitAlignment);
  // fMemory and fBitmapScanlines hold addresses inside blocks described by other fields, so
  // addresses and block descriptors have to change hands together.
  void SwapStore(TIEBitmap& Other);
  void TakeGeometryFrom(const TIEBitmap& Src);
  TIEBitmap* EnsureAlphaChannelSized();
  // Being const, it cannot install the result in fAlphaChannel; the caller receives ownership and
  // must attach it.
  std::unique_ptr<TIEBitmap> NewAlphaFor() const;
  void FillRectRaw(int x1, int y1, int x2, int y2, double Value, bool WholeImage);
  void ResizeCanvas(int NewWidth, int NewHeight, double BackgroundValue, TIEHAlign HorizAlign,
                    TIEVAlign VertAlign);

  std::unique_ptr<TIEFileBuffer> fMemMap;
  uint8_t* fWorkingMap = nullptr;
  // -1 means no row is current, because 0 is a valid row number.
  int fWorkingRow = -1;
  TIEDataAccess fWorkingAccess;
  std::vector<TRGB> fRGBPalette;
  int32_t fPaletteUsed = 256;
  // The channel is a complete TIEBitmap with its own size, location and store, destroyed along
  // with this image.
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  // A bare address that owns nothing. The block to release is described by fRealMemory, and
  // encapsulated memory stays with the caller.
  uint8_t* fMemory = nullptr;
  TBlock fRealMemory;                     // ieMemory: the one block
  TBlock fTBitmapBlock;                   // ieTBitmap: one top-down buffer
  std::vector<uint8_t*> fBitmapScanlines; // ieTBitmap: row addresses
  // Runs parallel to fScanlinesToUnMapRow: entry i of both belongs to the same row, so add and
  // remove entries in the two vectors together.
  std::vector<uint8_t*> fScanlinesToUnMapPtr;
  std::vector<int> fScanlinesToUnMapRow;
  // New bitmaps start bottom-left while EncapsulateMemory defaults to top-left, so code that walks
  // raw memory must check Origin() first.
  TIEBitmapOrigin fOrigin = TIEBitmapOrigin::ieboBOTTOMLEFT;
  std::string fFilename;
  TIOFileType fFileType = 0;
  int32_t fWidth = 0, fHeight = 0;
  // Both values follow from the pixel format, for example 24 bits and 3 channels for ie24RGB, so
  // they must change whenever fPixelFormat does.
  int32_t fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = TIEPixelFormat::ieNull;
  bool fIsAlpha = false;
  TIELocation fLocation = TIELocation::ieFile;
  bool fFull = false;
  bool fEncapsulatedFromMemory = false;
  int64_t fMinFileSize = 0;
  TIEDitherMethod fDefaultDitherMethod = TIEDitherMethod::ieThreshold;
  std::unique_ptr<TIEICC> fColorProfile, fRenderColorProfile;
  double fBlackValue = 0, fWhiteValue = 0;
  int32_t fChannelOffset[3] = {0, 0, 0};
  bool fEnableChannelOffset = false;
  int32_t fContrast = 0;
  std::vector<TRGB> fColorMap;
  // Measured in bits: 32 pads rows to multiples of 4 bytes, so 10 pixels at 24 bits, 30 bytes of
  // data, take 32 bytes.
  int32_t fBitAlignment = 32;
  TIEMemoryAllocator fMemoryAllocator = TIEMemoryAllocator::iemaAuto;
  bool fFullReallocate = true;
  // -1 lies outside the alpha range 0 to 255, so it cannot be mistaken for a real alpha value.
  int32_t fCanvasCurrentAlpha = -1;
  bool fModified = false;
  bool fModified_UpdateLayer = false;
  // Both stay 0 until fragments exist, so do not divide by fRowsPerFragment before then. With 100
  // rows per fragment, row 250 is row 50 of fragment 2, counting from 0.
  int32_t fFragmentsCount = 0, fRowsPerFragment = 0;
  // Clearing this vector drops the descriptors but not the memory, so each block has to go through
  // FreeBlock first.
  std::vector<TBlock> fFragments;
  std::unique_ptr<TIOParams> fIOParams;
  TIEAlphaLocation fAlphaLocation = TIEAlphaLocation::iaAlphaChannel;
  // Held through their TObject base so this header needs neither class.
  std::unique_ptr<TObject> fRuzurAdIO, fRuzurAdProc;
};
