// TIEBitmap: the pixel store (memory block, fragments, temporary file, top-down buffer), its
// allocation, row access and whole-image copies.
#include "image/TIEBitmap.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>

#include "image/IEConvert.h"
#include "image/TIEAccessScope.h"
#include "image/TIEGlobalSettings.h"
#include "image/TIEICC.h"
#include "image/TIOParams.h"
#include "platform/EIEException.h"
#include "platform/TIEFileBuffer.h"

namespace {

// Pixels moved to disk go to the configured folder, at most four times the memory limit.
void SetSpillLimits(TIEFileBuffer& Buffer) {
  Buffer.SetTempFolder(IEGlobalSettings().TempPath);
  const int64_t limit = IEGlobalSettings().MemoryLimit;
  // The upper test keeps 4 * limit from overflowing. A limit that is zero, negative or too large
  // to multiply is passed on as 0.
  Buffer.SetSizeLimit(limit > 0 && limit <= INT64_MAX / 4 ? 4 * limit : 0);
}

constexpr int64_t kOneMiB = 0x100000;
constexpr int64_t kMinFragment = 0xA00000; // fragments beyond the first four stay at least 10 MiB
// While this is negative it has no effect. Otherwise AllocBlock refuses blocks of this size or
// larger, in every bitmap of the process, which forces the fallbacks to run.
int64_t gBlockFailureThreshold = -1;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Dividing the maximum by a tests for overflow without causing one. On failure out keeps its old
// value, so callers must check the result.
bool MulFits(int64_t a, int64_t b, int64_t& out) {
  if (a < 0 || b < 0) return false;
  if (a != 0 && b > std::numeric_limits<int64_t>::max() / a) return false;
  out = a * b;
  return true;
}

// A configured value of 0 or more wins. Otherwise the threshold is physical memory divided by 1.1,
// about 7.3 GiB on an 8 GiB machine, or 32 MiB when the memory size is unknown.
int64_t DefaultMinFileSize() {
  const int64_t def = IEGlobalSettings().DefMinFileSize;
  if (def >= 0) return def;
  const int64_t phys = IEPhysicalMemory();
  if (phys <= 0) return 0x2000000;
  return static_cast<int64_t>(static_cast<double>(phys) / 1.1);
}

bool CanLiveInTBitmap(TIEPixelFormat f) {
  switch (f) {
  case TIEPixelFormat::ie1g:
  case TIEPixelFormat::ie8p:
  case TIEPixelFormat::ie8g:
  case TIEPixelFormat::ie16g: // stored as ie8g there
  case TIEPixelFormat::ie24RGB:
  case TIEPixelFormat::ie32RGB:
    return true;
  default:
    return false;
  }
}

} // namespace

// ------------------------------------------------------------------ blocks

void TIEBitmap::SetBlockFailureThreshold(int64_t Bytes) {
  gBlockFailureThreshold = Bytes;
}

// Out is overwritten without being freed, so it must not own a block on entry. On failure it has
// kind None, which FreeBlock accepts. The contents are undefined unless Zeroed is set or the block
// comes from mmap.
bool TIEBitmap::AllocBlock(int64_t Size, TIEMemoryAllocator Allocator, bool Zeroed, TBlock& Out) {
  Out = TBlock{};
  if (Size <= 0 || static_cast<uint64_t>(Size) > std::numeric_limits<size_t>::max() / 2) return false;
  if (gBlockFailureThreshold >= 0 && Size >= gBlockFailureThreshold) return false;
  const size_t size = static_cast<size_t>(Size);
  // Large blocks bypass the heap (pages come zeroed). Under AddressSanitizer every block stays on
  // the heap so that overruns of pixel rows are caught.
  bool mapped = false;
  switch (Allocator) {
  case TIEMemoryAllocator::iemaVCL:
    mapped = false;
    break;
  case TIEMemoryAllocator::iemaSystem:
    mapped = true;
    // Mapped pages are zero anyway; setting this gives the same promise when AddressSanitizer
    // forces the block onto the heap below.
    Zeroed = true;
    break;
  case TIEMemoryAllocator::iemaAuto:
    mapped = Size >= kOneMiB;
    break;
  }
  if (kAddressSanitizer) mapped = false;
  if (mapped) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      Out = TBlock{static_cast<uint8_t*>(p), size, TBlockKind::Mapped};
      return true;
    }
    // Only the automatic allocator carries on to the heap after a failed mapping; iemaSystem stops
    // here.
    if (Allocator == TIEMemoryAllocator::iemaSystem) return false;
  }
  void* p = nullptr;
  if (::posix_memalign(&p, 64, size) != 0 || !p) {
    // Pages are tried now only for automatic blocks under 1 MiB. Larger ones have already been
    // refused by mmap above, so asking again would gain nothing.
    if (Allocator != TIEMemoryAllocator::iemaAuto || mapped || kAddressSanitizer) return false;
    // The automatic allocator falls back to pages when the heap refuses.
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    Out = TBlock{static_cast<uint8_t*>(m), size, TBlockKind::Mapped};
    return true;
  }
  if (Zeroed) std::memset(p, 0, size);
  Out = TBlock{static_cast<uint8_t*>(p), size, TBlockKind::Heap};
  return true;
}

// The kind recorded at allocation picks the matching release call, whatever allocator the bitmap
// is set to now. Resetting the block makes a second call harmless.
void TIEBitmap::FreeBlock(TBlock& Block) {
  switch (Block.Kind) {
  case TBlockKind::Heap:
    std::free(Block.Ptr);
    break;
  case TBlockKind::Mapped:
    ::munmap(Block.Ptr, Block.Size);
    break;
  case TBlockKind::None:
    break;
  }
  Block = TBlock{};
}

// Rounds the row up to whole alignment units: 5 pixels of 24 bits are 120 bits, which take four
// 32-bit units, so 16 bytes. The result is 0 for invalid arguments, zero width or overflow, and
// callers treat 0 as failure.
int64_t TIEBitmap::CalcRowLen(int64_t Width, int BitsPerPixel, int BitAlignment) {
  if (Width < 0 || BitsPerPixel <= 0 || BitAlignment < 8) return 0;
  int64_t bits = 0;
  if (!MulFits(Width, BitsPerPixel, bits) || bits > std::numeric_limits<int64_t>::max() - BitAlignment)
    return 0;
  const int64_t units = (bits + BitAlignment - 1) / BitAlignment;
  int64_t len = 0;
  if (!MulFits(units, BitAlignment / 8, len)) return 0;
  return len;
}

// ------------------------------------------------------------------ creation

TIEBitmap::TIEBitmap() : fMemMap(std::make_unique<TIEFileBuffer>()), fMinFileSize(DefaultMinFileSize()) {}

// Allocate marks the image as modified, so the flag is cleared afterwards. A failed allocation is
// not reported here; it shows as zero width and height.
TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue,
                     int Alpha)
    : TIEBitmap() {
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) : TIEBitmap() {
  Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(TIEBitmap* image) : TIEBitmap() {
  Assign(image);
  fModified = false;
}

// Right and Bottom are inclusive: Left 2 and Right 5 give a width of 4. The size is computed in 64
// bits because the difference of two int coordinates can overflow 32.
TIEBitmap::TIEBitmap(TIEBitmap* image, TIERect Rect) : TIEBitmap() {
  if (!image) throw EIEException(TIEMessage::InvalidSource);
  const int64_t w = static_cast<int64_t>(Rect.Right) - Rect.Left + 1;
  const int64_t h = static_cast<int64_t>(Rect.Bottom) - Rect.Top + 1;
  if (w > 0 && h > 0 && w <= std::numeric_limits<int32_t>::max() &&
      h <= std::numeric_limits<int32_t>::max() &&
      Allocate(static_cast<int>(w), static_cast<int>(h), image->PixelFormat(), 0)) {
    image->CopyPaletteTo(this);
    // Only the part of the rectangle inside the source is copied; the rest stays zero.
    const int x0 = std::max(Rect.Left, 0), y0 = std::max(Rect.Top, 0);
    const int x1 = std::min(Rect.Right, image->Width() - 1), y1 = std::min(Rect.Bottom, image->Height() - 1);
    TIEAccessScope ro(*image, {TIEDataAccessItem::iedRead});
    for (int y = y0; y <= y1 && x0 <= x1; ++y) {
      const uint8_t* src = image->Scanline(y);
      // With Rect.Top at -3, source row 0 lands in row 3 of the new image, below three zero rows.
      uint8_t* dst = Scanline(y - Rect.Top);
      if (fPixelFormat == TIEPixelFormat::ie1g) {
        // Bits are moved one by one because a pixel's place within its byte usually changes. With
        // Left 3, source pixel 10 is mask 0x20 of byte 1 and becomes pixel 7, mask 0x01 of byte 0.
        for (int x = x0; x <= x1; ++x) {
          const int dx = x - Rect.Left;
          if (src[x >> 3] & (0x80 >> (x & 7)))
            dst[dx >> 3] |= static_cast<uint8_t>(0x80 >> (dx & 7));
          else
            dst[dx >> 3] &= static_cast<uint8_t>(~(0x80 >> (dx & 7)));
        }
      } else {
        const int bpp = fBitCount / 8;
        std::memcpy(dst + static_cast<int64_t>(x0 - Rect.Left) * bpp, src + static_cast<int64_t>(x0) * bpp,
                    static_cast<size_t>(x1 - x0 + 1) * bpp);
      }
    }
  }
  fModified = false;
}

std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                           TIELocation ImageLocation) {
  auto a = std::make_unique<TIEBitmap>();
  a->fIsAlpha = true;
  // An alpha channel is not placed in the top-down buffer, so that request becomes plain memory.
  a->fLocation = ImageLocation == TIELocation::ieTBitmap ? TIELocation::ieMemory : ImageLocation;
  a->Allocate(ImageWidth, ImageHeight, TIEPixelFormat::ie8g, 255);
  a->fModified = false;
  return a;
}

TIEBitmap::~TIEBitmap() {
  FreeImage(true);
}

// The result has no pixels yet, only the settings that decide where they will go. The caller still
// has to allocate or assign it.
std::unique_ptr<TIEBitmap> TIEBitmap::NewAlphaFor() const {
  auto a = std::make_unique<TIEBitmap>();
  a->fIsAlpha = true;
  a->fMinFileSize = fMinFileSize;
  a->fLocation = fLocation == TIELocation::ieTBitmap ? TIELocation::ieMemory : fLocation;
  return a;
}

// ------------------------------------------------------------------ release

void TIEBitmap::FlushWorkingRow() {
  // Ends the single mapping that GetScanline keeps for file stores, so a pointer it returned
  // earlier must not be used after this.
  if (fWorkingMap && fMemMap) fMemMap->UnMap(fWorkingMap);
  fWorkingMap = nullptr;
  fWorkingRow = -1;
}

// This also ends the mappings handed out by GetRow. The two lists must be emptied with them, or a
// later FreeRow would unmap a dead pointer.
void TIEBitmap::ReleaseWorkingRows() {
  FlushWorkingRow();
  if (fMemMap) fMemMap->UnMapAll();
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
}

// Code that moves pixels between bitmaps calls ReleaseStore directly, because the colour profile
// has to survive there.
void TIEBitmap::FreeImage(bool freeAlpha) {
  ReleaseStore(freeAlpha);
  if (fColorProfile) fColorProfile->Clear();
}

void TIEBitmap::ReleaseStore(bool freeAlpha) {
  ReleaseWorkingRows();
  // Encapsulated memory belongs to the caller and is only forgotten here.
  if (!fEncapsulatedFromMemory) FreeBlock(fRealMemory);
  fRealMemory = TBlock{};
  fMemory = nullptr;
  fEncapsulatedFromMemory = false;
  for (TBlock& f : fFragments) FreeBlock(f);
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  if (fMemMap) fMemMap->DeAllocate();
  FreeBlock(fTBitmapBlock);
  fBitmapScanlines.clear();
  fRGBPalette.clear();
  if (freeAlpha) fAlphaChannel.reset();
  // The pixel format, location, origin, alignment and allocator are kept, so the next store is
  // built with the same settings unless the caller changes them.
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  // Forces the next Allocate to build a store instead of taking its shortcut.
  fFullReallocate = true;
}

void TIEBitmap::Clear() {
  FreeImage(true);
}

bool TIEBitmap::IsEmpty() {
  return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0;
}

// IsEmpty looks only at the numbers, while this also checks that the memory or file behind the
// current location exists.
bool TIEBitmap::HasStore() const {
  if (fWidth <= 0 || fHeight <= 0 || fRowLen <= 0) return false;
  switch (fLocation) {
  case TIELocation::ieMemory:
    return fMemory != nullptr || !fFragments.empty();
  case TIELocation::ieFile:
    return fMemMap && fMemMap->IsAllocated();
  case TIELocation::ieTBitmap:
    return !fBitmapScanlines.empty();
  }
  return false;
}

// ------------------------------------------------------------------ building the store

bool TIEBitmap::BuildStore() {
  // The caller sets the size, format, location and alignment first and must have released the old
  // store. The location is a request: this method may change it, and for the top-down buffer it
  // may change the format too.
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == TIEPixelFormat::ieNull) return false;
  if (fPixelFormat == TIEPixelFormat::ie8p)
    fRGBPalette.assign(256, TRGB{0, 0, 0});
  else
    fRGBPalette.clear();
  if (fLocation == TIELocation::ieTBitmap && fPixelFormat == TIEPixelFormat::ie16g)
    fPixelFormat = TIEPixelFormat::ie8g;
  // These values are derived after the format change above, so an ie16g image in the top-down
  // buffer gets 8-bit rows.
  fBitCount = IEBitsPerPixelOf(fPixelFormat);
  fChannelCount = IEChannelCountOf(fPixelFormat);
  // The platform bitmap stand-in always pads its rows to 32 bits.
  fRowLen = CalcRowLen(fWidth, fBitCount, fLocation == TIELocation::ieTBitmap ? 32 : fBitAlignment);
  int64_t size = 0;
  if (fRowLen <= 0 || !MulFits(fRowLen, fHeight, size)) {
    fRowLen = 0;
    return false;
  }
  // The size decides between memory and file in both directions. With a threshold of 1000 bytes, a
  // store of 1000 goes to memory and one of 1001 to a file, whichever of the two was asked for.
  if (fLocation == TIELocation::ieFile && size <= fMinFileSize)
    fLocation = TIELocation::ieMemory;
  else if (fLocation == TIELocation::ieMemory && size > fMinFileSize)
    fLocation = TIELocation::ieFile;

  bool ok = false;
  if (fLocation == TIELocation::ieFile) {
    if (!fMemMap) fMemMap = std::make_unique<TIEFileBuffer>();
    SetSpillLimits(*fMemMap);
    ok = fMemMap->AllocateFile(size, "IMG");
    // A refused file falls back to memory, with the fragment and disk fallbacks of
    // BuildMemoryStore behind it.
    if (!ok) {
      fLocation = TIELocation::ieMemory;
      ok = BuildMemoryStore(size);
    }
  } else if (fLocation == TIELocation::ieMemory) {
    ok = BuildMemoryStore(size);
  } else {
    ok = BuildTBitmapStore(size);
  }
  if (!ok) {
    // A zero row length makes both IsEmpty and HasStore report that there is no image. Width and
    // height are left for the caller to reset.
    fRowLen = 0;
    fBitCount = fChannelCount = 0;
    return false;
  }
  // Nothing is known about the new pixels yet. AssignEx sets the flag again from its source after
  // the copy.
  fFull = false;
  return true;
}

// Tries one block, then fragments, then a temporary file, the last two only when the global
// settings allow them. Switching to the file also changes fLocation, which row access depends on.
bool TIEBitmap::BuildMemoryStore(int64_t Size) {
  if (AllocBlock(Size, fMemoryAllocator, false, fRealMemory)) {
    fMemory = fRealMemory.Ptr;
    return true;
  }
  if (IEGlobalSettings().AutoFragmentBitmap && BuildFragments()) return true;
  if (!IEGlobalSettings().AutoLocateOnDisk) return false;
  fLocation = TIELocation::ieFile;
  if (!fMemMap) fMemMap = std::make_unique<TIEFileBuffer>();
  SetSpillLimits(*fMemMap);
  return fMemMap->AllocateFile(Size, "IMG");
}

// Splits the rows into 4 pieces, then 8, 16 and so on until all pieces can be allocated. 1000 rows
// are tried as 4 x 250, then 8 x 125. Images of 4 rows or fewer are not split.
bool TIEBitmap::BuildFragments() {
  for (int64_t count = 4; count < fHeight; count *= 2) {
    const int64_t rows = (fHeight + count - 1) / count;
    int64_t fragSize = 0;
    if (!MulFits(fRowLen, rows, fragSize)) return false;
    if (count > 4 && fragSize < kMinFragment) return false;
    // Rounding up the rows can leave fewer pieces than count: 9 rows with count 4 give 3 rows
    // each, so only 3 fragments are needed.
    const int64_t needed = (fHeight + rows - 1) / rows;
    std::vector<TBlock> frags(static_cast<size_t>(needed));
    bool ok = true;
    for (TBlock& f : frags)
      if (!AllocBlock(fragSize, TIEMemoryAllocator::iemaSystem, true, f)) {
        ok = false;
        break;
      }
    if (ok) {
      fFragments = std::move(frags);
      fFragmentsCount = static_cast<int32_t>(needed);
      fRowsPerFragment = static_cast<int32_t>(rows);
      return true;
    }
    // Blocks that were never obtained have kind None, so the whole vector can be passed through
    // FreeBlock.
    for (TBlock& f : frags) FreeBlock(f);
  }
  return false;
}

bool TIEBitmap::BuildTBitmapStore(int64_t Size) {
  if (!CanLiveInTBitmap(fPixelFormat)) return false;
  const int64_t phys = IEPhysicalMemory();
  if (phys > 0 && Size > phys) return false;
  if (!AllocBlock(Size, fMemoryAllocator, false, fTBitmapBlock)) return false;
  // The row table is the second allocation. If it fails, the pixel block is given back and the
  // caller sees an ordinary false instead of an exception.
  try {
    fBitmapScanlines.resize(static_cast<size_t>(fHeight));
  } catch (const std::bad_alloc&) {
    FreeBlock(fTBitmapBlock);
    return false;
  }
  // Rows lie top-down here, row 0 at the start of the block, the reverse of the single memory
  // block.
  for (int r = 0; r < fHeight; ++r)
    fBitmapScanlines[static_cast<size_t>(r)] = fTBitmapBlock.Ptr + r * fRowLen;
  return true;
}

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat, double FillValue,
                         int Alpha) {
  // An identical request with no fill and full alpha keeps the store, including its present pixels
  // and alpha channel. Any setting that affects the layout must therefore set fFullReallocate.
  if (!fFullReallocate && ImageWidth > 0 && ImageHeight > 0 && ImageWidth == fWidth &&
      ImageHeight == fHeight && ImagePixelFormat == fPixelFormat && FillValue == -1 && Alpha == 255 &&
      HasStore()) {
    Changed();
    return true;
  }
  FreeImage(true);
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fPixelFormat = ImagePixelFormat;
  if (!BuildStore()) {
    fWidth = fHeight = 0;
    return false;
  }
  fFullReallocate = false;
  // This value is a marker, not a colour: the pixels become white and the alpha channel is filled
  // with 0. A fill of -1 leaves the pixels as the allocator delivered them.
  if (FillValue == 536870911.0) {
    Fill(static_cast<double>(clWhite));
    AlphaChannel()->Fill(0);
  } else if (FillValue != -1) {
    Fill(FillValue);
  }
  // An alpha of 255 does nothing here, so no alpha channel is filled for an opaque image.
  if (Alpha < 255) AlphaFill(Alpha);
  Changed();
  return true;
}

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  return Allocate(ImageWidth, ImageHeight, TIEPixelFormat::ie24RGB, static_cast<double>(FillColor), Alpha);
}

// ------------------------------------------------------------------ geometry

int TIEBitmap::GetBitCount() {
  return fBitCount;
}
int64_t TIEBitmap::GetRowLen() {
  return fRowLen;
}
int TIEBitmap::ChannelCount() {
  return fChannelCount;
}

// The palette has 256 entries for ie8p and is empty for other formats built here, so an index
// outside it reads as black and SetPalette ignores it.
TRGB TIEBitmap::GetPalette(int index) {
  if (index < 0 || index >= static_cast<int>(fRGBPalette.size())) return TRGB{0, 0, 0};
  return fRGBPalette[static_cast<size_t>(index)];
}

void TIEBitmap::SetPalette(int index, TRGB Value) {
  if (index < 0 || index >= static_cast<int>(fRGBPalette.size())) return;
  fRGBPalette[static_cast<size_t>(index)] = Value;
}

// A failed conversion is silent and leaves the format as it was, so callers that depend on the
// result compare PixelFormat afterwards, as SetLocation does.
void TIEBitmap::SetPixelFormat(TIEPixelFormat Value) {
  if (Value == fPixelFormat) return;
  if (IEConvertPixelFormat(*this, Value)) Changed();
}

void TIEBitmap::SetWidth(int Value) {
  if (Value != fWidth) ChangeSize(Value, fHeight);
}

void TIEBitmap::SetHeight(int Value) {
  if (Value != fHeight) ChangeSize(fWidth, Value);
}

// An image with pixels is resized keeping its top-left content; otherwise only the numbers change.
void TIEBitmap::ChangeSize(int NewWidth, int NewHeight) {
  // Without a store the numbers may take any value; they are checked when a store is built.
  if (fPixelFormat == TIEPixelFormat::ieNull || fWidth <= 0 || fHeight <= 0 || !HasStore()) {
    fWidth = NewWidth;
    fHeight = NewHeight;
    return;
  }
  if (NewWidth <= 0 || NewHeight <= 0)
    FreeImage(true); // nothing is left to keep
  else
    ResizeKeepTopLeft(NewWidth, NewHeight);
  Changed();
}

void TIEBitmap::ResizeKeepTopLeft(int NewWidth, int NewHeight) {
  TIEBitmap old;
  // The store and the alpha channel move into old, leaving this image with no format and default
  // settings. That is why geometry, size and format are all set again before BuildStore.
  SwitchTo(&old);
  TakeGeometryFrom(old);
  fWidth = NewWidth;
  fHeight = NewHeight;
  fPixelFormat = old.fPixelFormat;
  if (!BuildStore()) {
    // The move back releases whatever was half built here and returns the alpha channel along with
    // the pixels.
    old.SwitchTo(this); // nothing fits: the old image stays
    return;
  }
  fFullReallocate = false;
  old.CopyPaletteTo(this);
  CopyRowsFrom(&old);
  if (old.fAlphaChannel) {
    // The alpha channel left with the old store, so it is taken back and resized the same way to
    // keep both sizes equal.
    fAlphaChannel = std::move(old.fAlphaChannel);
    fAlphaChannel->ResizeKeepTopLeft(NewWidth, NewHeight);
    // The enlarged area need not be opaque, so the channel no longer counts as full.
    fAlphaChannel->fFull = false;
  }
  fFull = false;
}

// Takes over what decides the layout of a new store, not the pixels.
void TIEBitmap::TakeGeometryFrom(const TIEBitmap& Src) {
  fOrigin = Src.fOrigin;
  fBitAlignment = Src.fBitAlignment;
  fMemoryAllocator = Src.fMemoryAllocator;
  fLocation = Src.fLocation;
  fAlphaLocation = Src.fAlphaLocation;
}

void TIEBitmap::RebuildIn(TIELocation NewLocation, int NewBitAlignment) {
  const TIELocation oldLocation = fLocation;
  TIEBitmap old;
  SwitchTo(&old);
  TakeGeometryFrom(old);
  fLocation = NewLocation;
  fBitAlignment = NewBitAlignment;
  fWidth = old.fWidth;
  fHeight = old.fHeight;
  fPixelFormat = old.fPixelFormat;
  fFull = old.fFull;
  const bool built = BuildStore();
  // BuildStore may overrule the requested location by size. Asking for ieFile on an image below
  // the threshold ends in ieMemory again, and the copy would then be wasted.
  if (!built || (fLocation == oldLocation && NewBitAlignment == old.fBitAlignment)) {
    // Nothing gained (for example a refused file): the old store comes back unchanged.
    ReleaseStore(false);
    old.SwitchTo(this);
    return;
  }
  fFullReallocate = true;
  old.CopyPaletteTo(this);
  CopyRowsFrom(&old);
  // The alpha channel is moved over as it is, so its own location and alignment do not change.
  fAlphaChannel = std::move(old.fAlphaChannel);
}

void TIEBitmap::SetLocation(TIELocation Value) {
  if (Value == fLocation) return;
  // With no pixels to move, the value is only recorded for the next allocation.
  if (!HasStore()) {
    fLocation = Value;
    fFullReallocate = true;
    return;
  }
  // A format that cannot live in the top-down buffer keeps its current location.
  if (Value == TIELocation::ieTBitmap) {
    if (!CanLiveInTBitmap(fPixelFormat)) return;
    if (fPixelFormat == TIEPixelFormat::ie16g) {
      // The conversion runs before the move because rows are copied as raw bytes, and 16-bit rows
      // would not fit the 8-bit store BuildStore would create. If it fails, the image stays where
      // it is.
      SetPixelFormat(TIEPixelFormat::ie8g);
      if (fPixelFormat != TIEPixelFormat::ie8g) return;
    }
  }
  RebuildIn(Value, fBitAlignment);
}

void TIEBitmap::SetBitAlignment(int Value) {
  if (Value == fBitAlignment) return;
  // Only a memory store is rebuilt at once, and only when the new alignment gives a valid row
  // length. Otherwise the value waits for the next build.
  if (fLocation == TIELocation::ieMemory && HasStore() && CalcRowLen(fWidth, fBitCount, Value) > 0) {
    RebuildIn(fLocation, Value);
    return;
  }
  fBitAlignment = Value;
  fFullReallocate = true;
}

// Unlike a change of alignment, this drops the pixels and the alpha channel, so the caller has to
// allocate again.
void TIEBitmap::SetMemoryAllocator(TIEMemoryAllocator Value) {
  if (Value == fMemoryAllocator) return;
  FreeImage(true);
  fMemoryAllocator = Value;
}

// ------------------------------------------------------------------ rows

uint8_t* TIEBitmap::RowAddress(int Row) {
  // r counts rows in bottom-left origin terms; a top-left origin flips it. Row is not
  // range-checked.
  const int r = fOrigin == TIEBitmapOrigin::ieboTOPLEFT ? fHeight - 1 - Row : Row;
  switch (fLocation) {
  case TIELocation::ieMemory:
    // The single block is stored in reverse row order: with 100 rows, r = 0 is at offset 99 *
    // fRowLen and r = 99 at the start.
    if (fMemory) return fMemory + static_cast<int64_t>(fHeight - 1 - r) * fRowLen;
    if (fFragments.empty()) return nullptr;
    // Fragments run in the order of r. With 250 rows per fragment, r = 600 is row 100 of fragment
    // 2.
    return fFragments[static_cast<size_t>(r / fRowsPerFragment)].Ptr +
           static_cast<int64_t>(r % fRowsPerFragment) * fRowLen;
  case TIELocation::ieTBitmap:
    return fBitmapScanlines.empty() ? nullptr : fBitmapScanlines[static_cast<size_t>(r)];
  case TIELocation::ieFile:
    break;
  }
  return nullptr;
}

uint8_t* TIEBitmap::GetScanline(int Row) {
  if (fLocation != TIELocation::ieFile) return RowAddress(Row);
  if (!fMemMap || !fMemMap->IsAllocated()) return nullptr;
  const int r = fOrigin == TIEBitmapOrigin::ieboTOPLEFT ? fHeight - 1 - Row : Row;
  // The same row asked again under the same access is the same content: keep the buffer.
  if (fWorkingMap && fWorkingRow == r && fWorkingAccess == fAccess) return fWorkingMap;
  FlushWorkingRow();
  fWorkingMap = fMemMap->Map(fAccess, fRowLen, static_cast<int64_t>(r) * fRowLen);
  fWorkingRow = fWorkingMap ? r : -1;
  fWorkingAccess = fAccess;
  return fWorkingMap;
}

// Unlike GetScanline, this can hold several rows of a file store at once. Each stays mapped until
// FreeRow or a release of the store.
uint8_t* TIEBitmap::GetRow(int Row) {
  if (fLocation != TIELocation::ieFile) return RowAddress(Row);
  if (!fMemMap || !fMemMap->IsAllocated()) return nullptr;
  const int r = fOrigin == TIEBitmapOrigin::ieboTOPLEFT ? fHeight - 1 - Row : Row;
  // A working copy of the same row is written back first so both views start equal.
  if (fWorkingRow == r) FlushWorkingRow();
  uint8_t* buf = fMemMap->Map(fAccess, fRowLen, static_cast<int64_t>(r) * fRowLen);
  if (buf) {
    fScanlinesToUnMapPtr.push_back(buf);
    fScanlinesToUnMapRow.push_back(Row);
  }
  return buf;
}

void TIEBitmap::FreeRow(int Row) {
  if (fLocation != TIELocation::ieFile || !fMemMap) return;
  // The newest mapping is searched first and one is released per call, so a row fetched twice
  // needs two FreeRow calls. For stores that are not in a file the call does nothing.
  for (size_t i = fScanlinesToUnMapRow.size(); i-- > 0;) {
    if (fScanlinesToUnMapRow[i] != Row) continue;
    fMemMap->UnMap(fScanlinesToUnMapPtr[i]);
    fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + static_cast<std::ptrdiff_t>(i));
    fScanlinesToUnMapRow.erase(fScanlinesToUnMapRow.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

uint8_t* TIEBitmap::GetSegment(int Row, int Col, int Width) {
  uint8_t* row = GetScanline(Row);
  // A 1-bit pixel can start inside a byte, so the start of the row is returned and the caller
  // picks the bit at Col itself.
  if (!row || fPixelFormat == TIEPixelFormat::ie1g) return row;
  return row + static_cast<int64_t>(Col) * (fBitCount / 8);
}

// ------------------------------------------------------------------ copying

void TIEBitmap::CopyRowsFrom(TIEBitmap* Src) {
  if (!Src || !HasStore() || !Src->HasStore()) return;
  // Both working rows are let go first, since the file copy below bypasses them.
  Src->FlushWorkingRow();
  FlushWorkingRow();
  // The files can be copied whole only when row length, height and origin all match. If that copy
  // fails, the row loop does the work.
  if (fLocation == TIELocation::ieFile && Src->fLocation == TIELocation::ieFile && fRowLen == Src->fRowLen &&
      fHeight == Src->fHeight && fOrigin == Src->fOrigin && fMemMap->CopyFrom(*Src->fMemMap))
    return;
  TIEAccessScope ro(*Src, {TIEDataAccessItem::iedRead});
  TIEAccessScope wo(*this, {TIEDataAccessItem::iedWrite});
  const int rows = std::min(fHeight, Src->fHeight);
  // The alignments may differ, so only the length common to both rows is copied.
  const size_t len = static_cast<size_t>(std::min(fRowLen, Src->fRowLen));
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = Src->GetScanline(r);
    uint8_t* d = GetScanline(r);
    if (s && d) std::memcpy(d, s, len);
  }
  FlushWorkingRow();
  Src->FlushWorkingRow();
}

// Rows of another kind of image, through the row interface only.
void TIEBitmap::CopyRowsFromBase(TIEBaseBitmap* Src) {
  const int rows = std::min(fHeight, Src->Height());
  const size_t len = static_cast<size_t>(std::min<int64_t>(fRowLen, Src->RowLen()));
  TIEAccessScope wo(*this, {TIEDataAccessItem::iedWrite});
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = Src->Scanline(r);
    uint8_t* d = GetScanline(r);
    if (s && d) std::memcpy(d, s, len);
  }
  FlushWorkingRow();
}

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap* Dest) {
  if (!Dest || Dest == this) return;
  if (auto* d = dynamic_cast<TIEBitmap*>(Dest)) {
    // A TIEBitmap takes over the palette as a whole, even when it is empty. Other images get it
    // entry by entry, up to the shorter of the two lengths.
    d->fRGBPalette.clear();
    d->fPaletteUsed = 256;
    if (!fRGBPalette.empty()) {
      d->fRGBPalette = fRGBPalette;
      d->fPaletteUsed = fPaletteUsed;
    }
    return;
  }
  const int n = std::min(Dest->PaletteLength(), static_cast<int>(fRGBPalette.size()));
  for (int i = 0; i < n; ++i) Dest->SetPalette(i, fRGBPalette[static_cast<size_t>(i)]);
  Dest->SetPaletteUsed(fRGBPalette.empty() ? 256 : fPaletteUsed);
}

void TIEBitmap::AssignEx(TIEBaseBitmap* Source, bool AssignParams) {
  if (Source == this) return;
  auto* src = dynamic_cast<TIEBitmap*>(Source);
  if (!src) {
    // A missing or empty source is ignored and this image keeps its content.
    if (!Source || Source->Width() == 0 || Source->Height() == 0) return;
    // Another row-interface image: same size and format, rows and palette copied.
    FreeImage(true);
    fFullReallocate = true;
    fWidth = Source->Width();
    fHeight = Source->Height();
    fPixelFormat = Source->PixelFormat();
    if (!BuildStore()) {
      fWidth = fHeight = 0;
      throw EIEException(TIEMessage::InvalidSource);
    }
    fFullReallocate = false;
    CopyRowsFromBase(Source);
    for (int i = 0; i < std::min(Source->PaletteLength(), GetPaletteLength()); ++i)
      fRGBPalette[static_cast<size_t>(i)] = Source->GetPalette(i);
    fPaletteUsed = Source->PaletteUsed();
    Changed();
    return;
  }
  fFullReallocate = true;
  if (fLocation == TIELocation::ieTBitmap && src->IsEmpty()) return;
  FreeImage(true);
  fAlphaLocation = src->fAlphaLocation;
  BuildCopyOf(src);
  // This has to follow BuildCopyOf, whose BuildStore clears the flag.
  fFull = src->fFull;
  // An alpha channel has no alpha of its own, which also ends the recursion below.
  if (!fIsAlpha) {
    if (src->fAlphaChannel) {
      if (!fAlphaChannel) fAlphaChannel = NewAlphaFor();
      fAlphaChannel->AssignEx(src->fAlphaChannel.get(), false);
      fAlphaChannel->fIsAlpha = true;
    } else {
      fAlphaChannel.reset();
    }
  }
  // The palette comes after the build because BuildStore fills it with black.
  src->CopyPaletteTo(this);
  CopyColorProfileFrom(*src);
  fDefaultDitherMethod = src->fDefaultDitherMethod;
  fBlackValue = src->fBlackValue;
  fWhiteValue = src->fWhiteValue;
  std::copy(std::begin(src->fChannelOffset), std::end(src->fChannelOffset), std::begin(fChannelOffset));
  fEnableChannelOffset = src->fEnableChannelOffset;
  fContrast = src->fContrast;
  fColorMap = src->fColorMap;
  // The source's parameters are tested directly, so an image without any does not get an empty set
  // created for it.
  if (AssignParams && src->fIOParams) Params().Assign(*src->fIOParams);
  Changed();
}

void TIEBitmap::AssignImage(TIEBaseBitmap* Source) {
  auto* src = dynamic_cast<TIEBitmap*>(Source);
  if (!src || src == this) {
    if (!src && Source) {
      // AssignEx frees the alpha channel, so it is set aside for the duration of the call.
      auto alpha = std::move(fAlphaChannel);
      AssignEx(Source, false);
      fAlphaChannel = std::move(alpha);
    }
    return;
  }
  // No alpha and no parameters: this image keeps its own alpha channel while it still fits.
  auto alpha = std::move(fAlphaChannel);
  FreeImage(true);
  fFullReallocate = true;
  BuildCopyOf(src);
  // A channel of another size is not put back and is destroyed on return.
  if (alpha && alpha->fWidth == fWidth && alpha->fHeight == fHeight) fAlphaChannel = std::move(alpha);
  src->CopyPaletteTo(this);
  CopyColorProfileFrom(*src);
  Changed();
}

// Takes over the source's size, format and row layout, builds the store and copies the rows.
void TIEBitmap::BuildCopyOf(TIEBitmap* src) {
  // The location is not taken from the source: the copy stays where this image keeps its pixels,
  // subject to the size rule in BuildStore.
  fWidth = src->fWidth;
  fHeight = src->fHeight;
  fPixelFormat = src->fPixelFormat;
  fBitAlignment = src->fBitAlignment;
  fOrigin = src->fOrigin;
  // Pixels of a format the top-down buffer cannot hold go to memory instead of being lost.
  if (fLocation == TIELocation::ieTBitmap &&
      (!CanLiveInTBitmap(fPixelFormat) || fPixelFormat == TIEPixelFormat::ie16g))
    fLocation = TIELocation::ieMemory;
  // The rows are copied as raw bytes, which is why ie16g was sent to memory above rather than
  // reduced to ie8g by BuildStore. A failure leaves a zero size and raises no error.
  if (BuildStore()) {
    fFullReallocate = false;
    CopyRowsFrom(src);
  } else {
    fWidth = fHeight = 0;
  }
}

void TIEBitmap::CopyColorProfileFrom(const TIEBitmap& src) {
  if (src.fColorProfile)
    ColorProfile().Assign(src.fColorProfile.get());
  else if (fColorProfile)
    fColorProfile->Clear();
}

// Exchanges everything that makes up the pixel store, except the alpha channel.
void TIEBitmap::SwapStore(TIEBitmap& o) {
  // A field added to the store must be added here too, or two images would end up with mixed
  // halves. The colour profile, parameters and fMinFileSize are not exchanged.
  FlushWorkingRow();
  o.FlushWorkingRow();
  using std::swap;
  swap(fMemMap, o.fMemMap);
  swap(fWorkingMap, o.fWorkingMap);
  swap(fWorkingRow, o.fWorkingRow);
  swap(fWorkingAccess, o.fWorkingAccess);
  swap(fRGBPalette, o.fRGBPalette);
  swap(fPaletteUsed, o.fPaletteUsed);
  swap(fMemory, o.fMemory);
  swap(fRealMemory, o.fRealMemory);
  swap(fTBitmapBlock, o.fTBitmapBlock);
  swap(fBitmapScanlines, o.fBitmapScanlines);
  swap(fScanlinesToUnMapPtr, o.fScanlinesToUnMapPtr);
  swap(fScanlinesToUnMapRow, o.fScanlinesToUnMapRow);
  swap(fOrigin, o.fOrigin);
  swap(fWidth, o.fWidth);
  swap(fHeight, o.fHeight);
  swap(fBitCount, o.fBitCount);
  swap(fChannelCount, o.fChannelCount);
  swap(fRowLen, o.fRowLen);
  swap(fPixelFormat, o.fPixelFormat);
  swap(fLocation, o.fLocation);
  swap(fFull, o.fFull);
  swap(fEncapsulatedFromMemory, o.fEncapsulatedFromMemory);
  swap(fBitAlignment, o.fBitAlignment);
  swap(fMemoryAllocator, o.fMemoryAllocator);
  swap(fFullReallocate, o.fFullReallocate);
  swap(fFragmentsCount, o.fFragmentsCount);
  swap(fRowsPerFragment, o.fRowsPerFragment);
  swap(fFragments, o.fFragments);
  swap(fAlphaLocation, o.fAlphaLocation);
}

void TIEBitmap::SwitchTo(TIEBitmap* Target) {
  if (!Target || Target == this) return;
  Target->ReleaseStore(true);
  SwapStore(*Target);
  Target->fAlphaChannel = std::move(fAlphaChannel);
  // This image now holds Target's released (empty) store.
  ReleaseStore(true);
  // Location, alignment and allocator are now those Target had, so methods that rebuild this image
  // afterwards call TakeGeometryFrom first.
  fPixelFormat = TIEPixelFormat::ieNull;
  fOrigin = TIEBitmapOrigin::ieboBOTTOMLEFT;
  fMemMap = std::make_unique<TIEFileBuffer>();
}

// The alpha channels travel with the pixels, while colour profile and parameters stay with their
// objects. No pixel is copied, so it also works between different locations.
void TIEBitmap::Swap(TIEBitmap* Target) {
  if (!Target || Target == this) return;
  SwapStore(*Target);
  std::swap(fAlphaChannel, Target->fAlphaChannel);
}

void TIEBitmap::EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                                  bool DoFreeImage, TIEBitmapOrigin Origin) {
  // Our own store is always released (it would leak otherwise); DoFreeImage also drops the alpha.
  FreeImage(DoFreeImage);
  fLocation = TIELocation::ieMemory;
  fOrigin = Origin;
  fWidth = bmpWidth;
  fHeight = bmpHeight;
  fPixelFormat = bmpPixelFormat;
  fBitCount = IEBitsPerPixelOf(bmpPixelFormat);
  fChannelCount = IEChannelCountOf(bmpPixelFormat);
  // mem must hold bmpHeight rows of this length, padded to the bitmap's current alignment, and
  // must outlive its use here.
  fRowLen = CalcRowLen(bmpWidth, fBitCount, fBitAlignment);
  fMemory = static_cast<uint8_t*>(mem);
  fRealMemory = TBlock{};
  fEncapsulatedFromMemory = true;
  if (bmpPixelFormat == TIEPixelFormat::ie8p) fRGBPalette.assign(256, TRGB{0, 0, 0});
  // Keeps a later Allocate of the same size and format from reusing the caller's memory as its
  // own.
  fFullReallocate = true;
  Changed();
}

// ------------------------------------------------------------------ parameters, changes

TIOParams& TIEBitmap::Params() {
  if (!fIOParams) fIOParams = std::make_unique<TIOParams>(this);
  return *fIOParams;
}

void TIEBitmap::SetParamsEnabled(bool v) {
  // Disabling destroys the parameters, so enabling them again starts with a new set.
  if (!v)
    fIOParams.reset();
  else
    Params();
}

void TIEBitmap::Changed() {
  fModified = true;
  fModified_UpdateLayer = true;
  // The callback runs inside the call, so Changed belongs after the image has reached a consistent
  // state.
  if (OnChanged) OnChanged(this);
}

// Setting the flag also notifies the listener, while clearing it is silent and leaves
// fModified_UpdateLayer as it is.
void TIEBitmap::SetModified(bool v) {
  if (v)
    Changed();
  else
    fModified = false;
}

TIEICC& TIEBitmap::ColorProfile() {
  if (!fColorProfile) fColorProfile = std::make_unique<TIEICC>();
  return *fColorProfile;
}

TIEICC& TIEBitmap::RenderColorProfile() {
  // Created on first use with the sRGB profile; later calls return the same object, so changes
  // made to it persist.
  if (!fRenderColorProfile) {
    fRenderColorProfile = std::make_unique<TIEICC>();
    fRenderColorProfile->Assign_sRGBProfile();
  }
  return *fRenderColorProfile;
}
