/*
 * Drives libpng for one image at a time through two wrappers, a reader and a writer, each owning
 * its library struct and info structs. The reader runs create, read function, info, getters,
 * transforms, update, rows and end; the writer runs create, write function, header setters, info,
 * rows and end. Calls that may raise a library error go through Guarded, which turns libpng's jump
 * into a false return, while the plain getters need a struct that was created and has read its
 * info. Text is UTF-8 outside the wrappers and Latin-1 inside the library.
 */
#include "codecs/png/PngLib.h"

#include <csetjmp>

namespace {

// Runs one library call behind a setjmp; false when the library jumped out of it.
// Call must capture only by reference and own nothing with a destructor.
template <typename Call> bool Guarded(png_structp Png, Call&& call) {
  if (!Png) return false;
  // The jump target is set anew for each call, because a longjmp may only land in a function that
  // is still running. A target kept from an earlier call would point into a frame that has already
  // returned.
  if (setjmp(png_jmpbuf(Png))) return false;
  call();
  return true;
}

png_voidp PngMalloc(png_structp Png, png_alloc_size_t Size) {
  auto* limit = static_cast<TIEPNGMemLimit*>(png_get_mem_ptr(Png));
  // The cap holds for each single request, not for their sum. Refused keeps the size that was
  // turned down, so the cause can still be told after libpng has reported only a failed
  // allocation.
  if (limit && Size > limit->Max) {
    limit->Refused = Size;
    return nullptr;
  }
  return std::malloc(Size);
}

void PngFree(png_structp, png_voidp Ptr) {
  std::free(Ptr);
}

} // namespace

// ------------------------------------------------------------------------ reader

void TIENativePngR::Decomp_destroy() {
  // The info structs are released together with the main struct, and null is passed for one that
  // was never created, so this also cleans up after a half-finished create. The cleared pointers
  // make a second call do nothing.
  if (fPng) png_destroy_read_struct(&fPng, fInfo ? &fInfo : nullptr, fEndInfo ? &fEndInfo : nullptr);
  fPng = nullptr;
  fInfo = fEndInfo = nullptr;
}

bool TIENativePngR::Decomp_create(void* errorPtr, png_error_ptr errorFunc, png_error_ptr warnFunc,
                                  size_t MaxAlloc) {
  Decomp_destroy();
  // Set before the create call, since libpng already allocates through PngMalloc while it builds
  // its struct. The library keeps the address of fMem, so this object must stay where it is in
  // memory as long as fPng lives.
  fMem = TIEPNGMemLimit{MaxAlloc, 0};
  fPng = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, errorPtr, errorFunc, warnFunc, &fMem, PngMalloc,
                                  PngFree);
  if (!fPng) return false;
  fInfo = png_create_info_struct(fPng);
  fEndInfo = png_create_info_struct(fPng);
  if (!fInfo || !fEndInfo) {
    Decomp_destroy();
    return false;
  }
  // Benign errors ("Extra compressed data", "Not enough image data", a bad CRC on an
  // ancillary chunk) reach the warning handler and the read goes on, instead of a
  // png_error after which the library could not be used again.
  png_set_benign_errors(fPng, 1);
  return true;
}

// Goes between Decomp_create and Decomp_readInfo; the callback gets ioPtr back through
// png_get_io_ptr.
void TIENativePngR::Decomp_setReadFunction(void* ioPtr, png_rw_ptr readDataFunction) {
  png_set_read_fn(fPng, ioPtr, readDataFunction);
}

// Reads the chunks up to the start of the image data, which fills fInfo for the getters below.
bool TIENativePngR::Decomp_readInfo() {
  return Guarded(fPng, [&] { png_read_info(fPng, fInfo); });
}

// Before Decomp_readUpdateInfo these are the file's own values. After it, depth and colour type
// describe the rows as the queued transforms will deliver them.
void TIENativePngR::Decomp_getIHDR(uint32_t& width, uint32_t& height, int& bitDepth, int& colorType,
                                   int& interlaceType, int& compressionType, int& filterType) {
  width = png_get_image_width(fPng, fInfo);
  height = png_get_image_height(fPng, fInfo);
  bitDepth = png_get_bit_depth(fPng, fInfo);
  colorType = png_get_color_type(fPng, fInfo);
  interlaceType = png_get_interlace_type(fPng, fInfo);
  compressionType = png_get_compression_type(fPng, fInfo);
  filterType = png_get_filter_type(fPng, fInfo);
}

std::vector<TIENativePngR::TextEntry> TIENativePngR::Decomp_getText() {
  std::vector<TextEntry> out;
  png_textp text = nullptr;
  int num = 0;
  png_get_text(fPng, fInfo, &text, &num);
  for (int i = 0; i < num && text; ++i) {
    const png_text& t = text[i];
    // iTXt entries are left out: their text is UTF-8 already, and the Latin-1 conversion below
    // would encode it twice.
    if (t.compression != PNG_TEXT_COMPRESSION_NONE && t.compression != PNG_TEXT_COMPRESSION_zTXt) continue;
    TextEntry e;
    if (t.key) e.Key = PngLatin1ToUtf8(t.key);
    if (t.text) e.Text = PngLatin1ToUtf8(std::string(t.text, t.text_length));
    out.push_back(std::move(e));
  }
  return out;
}

// Call it before Decomp_readUpdateInfo: depth and colour type are used to interpret the stored
// background, and the update may replace both with those of the transformed rows.
TRGB TIENativePngR::Decomp_getBackground(TRGB defaultValue) {
  png_color_16p bg = nullptr;
  if (!png_get_valid(fPng, fInfo, PNG_INFO_bKGD) || !png_get_bKGD(fPng, fInfo, &bg) || !bg)
    return defaultValue;
  const int depth = png_get_bit_depth(fPng, fInfo);
  const int type = png_get_color_type(fPng, fInfo);
  // Samples of the file's depth brought to 8 bits: 16-bit values keep their high byte,
  // smaller depths are scaled to the full range.
  auto to8 = [depth](unsigned v) -> uint8_t {
    if (depth == 16) return static_cast<uint8_t>(v >> 8);
    if (depth == 8) return static_cast<uint8_t>(v);
    const unsigned maxv = (1u << depth) - 1;
    // Clamping first keeps the result within a byte. At depth 4 the maximum is 15, so 5 gives 5 *
    // 255 / 15 = 85 and 15 gives 255.
    return static_cast<uint8_t>((v > maxv ? maxv : v) * 255u / maxv);
  };
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int num = 0;
    // A palette image stores its background as an index, so one past the palette's end falls back
    // to the default.
    if (!png_get_PLTE(fPng, fInfo, &pal, &num) || bg->index >= num) return defaultValue;
    return CreateRGB(pal[bg->index].red, pal[bg->index].green, pal[bg->index].blue);
  }
  if (!(type & PNG_COLOR_MASK_COLOR)) {
    const uint8_t g = to8(bg->gray);
    return CreateRGB(g, g, g);
  }
  return CreateRGB(to8(bg->red), to8(bg->green), to8(bg->blue));
}

// The transforms only queue work, but libpng may still report misuse through png_error.
bool TIENativePngR::Decomp_setExpand() {
  return Guarded(fPng, [&] { png_set_expand(fPng); });
}
bool TIENativePngR::Decomp_setStrip16() {
  return Guarded(fPng, [&] { png_set_strip_16(fPng); });
}
// Samples of 1, 2 or 4 bits get a byte each but keep their value: a 4-bit 15 stays 15.
bool TIENativePngR::Decomp_setPacking() {
  return Guarded(fPng, [&] { png_set_packing(fPng); });
}
bool TIENativePngR::Decomp_setGrayToRGB() {
  return Guarded(fPng, [&] { png_set_gray_to_rgb(fPng); });
}
bool TIENativePngR::Decomp_setBGR() {
  return Guarded(fPng, [&] { png_set_bgr(fPng); });
}
// Affects 16-bit samples only, which PNG stores high byte first.
bool TIENativePngR::Decomp_setSwap() {
  return Guarded(fPng, [&] { png_set_swap(fPng); });
}
bool TIENativePngR::Decomp_setTRNStoAlpha() {
  return Guarded(fPng, [&] { png_set_tRNS_to_alpha(fPng); });
}

// Call it once, after the last transform and before the first row, so that fInfo matches the row
// layout the caller has to allocate for.
bool TIENativePngR::Decomp_readUpdateInfo() {
  return Guarded(fPng, [&] { png_read_update_info(fPng, fInfo); });
}

std::vector<TRGB> TIENativePngR::Decomp_getPalette() {
  std::vector<TRGB> out;
  png_colorp pal = nullptr;
  int num = 0;
  if (png_get_PLTE(fPng, fInfo, &pal, &num) && pal)
    for (int i = 0; i < num; ++i) out.push_back(CreateRGB(pal[i].red, pal[i].green, pal[i].blue));
  return out;
}

// Delivers one row per call; the buffer must hold a full row in the transformed layout.
bool TIENativePngR::Decomp_readRows(uint8_t* row) {
  return Guarded(fPng, [&] { png_read_row(fPng, row, nullptr); });
}

// Chunks that follow the image data land in fEndInfo, so Decomp_getText, which reads fInfo, does
// not return them.
bool TIENativePngR::Decomp_readEnd() {
  return Guarded(fPng, [&] { png_read_end(fPng, fEndInfo); });
}

// Alpha values by palette index, empty for other colour types. The table may be shorter than the
// palette; PNG treats the remaining entries as opaque.
std::vector<uint8_t> TIENativePngR::Decomp_getTRNS() {
  png_bytep trans = nullptr;
  int num = 0;
  png_color_16p color = nullptr;
  std::vector<uint8_t> out;
  if (png_get_color_type(fPng, fInfo) == PNG_COLOR_TYPE_PALETTE &&
      png_get_tRNS(fPng, fInfo, &trans, &num, &color) && trans)
    out.assign(trans, trans + num);
  return out;
}

// The transparent gray in the file's own depth, not scaled to 8 bits. No transparency is -1,
// because 0 is a valid gray.
int TIENativePngR::Decomp_getTRNSGray() {
  png_bytep trans = nullptr;
  int num = 0;
  png_color_16p color = nullptr;
  if (png_get_color_type(fPng, fInfo) == PNG_COLOR_TYPE_GRAY &&
      png_get_tRNS(fPng, fInfo, &trans, &num, &color) && color)
    return color->gray;
  return -1;
}

bool TIENativePngR::sigCmp(const uint8_t* sig, size_t start, size_t numToCheck) {
  // png_sig_cmp returns 0 for a match, as memcmp does, hence the comparison.
  return png_sig_cmp(sig, start, numToCheck) == 0;
}

// ------------------------------------------------------------------------ writer

void TIENativePngW::Comp_destroy() {
  if (fPng) png_destroy_write_struct(&fPng, fInfo ? &fInfo : nullptr);
  fPng = nullptr;
  fInfo = nullptr;
  // Comp_create runs through here as well, so a text list has to be built after it, not before.
  destroyTextList();
}

bool TIENativePngW::Comp_create(void* errorPtr, png_error_ptr errorFunc, png_error_ptr warnFunc) {
  Comp_destroy();
  fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, errorPtr, errorFunc, warnFunc);
  if (!fPng) return false;
  fInfo = png_create_info_struct(fPng);
  if (!fInfo) {
    Comp_destroy();
    return false;
  }
  return true;
}

void TIENativePngW::Comp_setWriteFunction(void* ioPtr, png_rw_ptr writeFunc, png_flush_ptr flushFunc) {
  png_set_write_fn(fPng, ioPtr, writeFunc, flushFunc);
}

// The local array is enough because libpng copies the palette into its own memory. Counts above
// 256 are refused before the copy could overrun it.
bool TIENativePngW::setPalette(const TRGB* inPalette, int numPalette) {
  png_color pal[PNG_MAX_PALETTE_LENGTH];
  if (numPalette < 0 || numPalette > PNG_MAX_PALETTE_LENGTH) return false;
  for (int i = 0; i < numPalette; ++i) pal[i] = png_color{inPalette[i].r, inPalette[i].g, inPalette[i].b};
  return Guarded(fPng, [&] { png_set_PLTE(fPng, fInfo, pal, numPalette); });
}

bool TIENativePngW::setTRNS(const uint8_t* trans, int numTrans) {
  // The null last argument means that only a table of alpha values is passed, with no single
  // transparent colour.
  return Guarded(fPng, [&] { png_set_tRNS(fPng, fInfo, trans, numTrans, nullptr); });
}

bool TIENativePngW::setIHDR(uint32_t width, uint32_t height, int bitDepth, int colorType, int interlaceType,
                            int compressionType, int filterType) {
  return Guarded(fPng, [&] {
    png_set_IHDR(fPng, fInfo, width, height, bitDepth, colorType, interlaceType, compressionType, filterType);
  });
}

// The numbers are stored as given, so with the metre unit a resolution of 300 dpi has to arrive as
// 11811 pixels per metre.
bool TIENativePngW::setPHYS(uint32_t resX, uint32_t resY, int unitType) {
  return Guarded(fPng, [&] { png_set_pHYs(fPng, fInfo, resX, resY, unitType); });
}

bool TIENativePngW::setFilter(int method, int filters) {
  return Guarded(fPng, [&] { png_set_filter(fPng, method, filters); });
}

bool TIENativePngW::setBackground(TRGB colorValue, uint8_t colorIndex) {
  // Index and colour are both filled in; libpng picks the member that suits the image's colour
  // type when it writes the chunk.
  png_color_16 bg{};
  bg.index = colorIndex;
  bg.red = colorValue.r;
  bg.green = colorValue.g;
  bg.blue = colorValue.b;
  bg.gray = 0;
  return Guarded(fPng, [&] { png_set_bKGD(fPng, fInfo, &bg); });
}

bool TIENativePngW::setCompressionLevel(int level) {
  return Guarded(fPng, [&] { png_set_compression_level(fPng, level); });
}

bool TIENativePngW::setBGR() {
  return Guarded(fPng, [&] { png_set_bgr(fPng); });
}

// Header, palette, transparency, resolution and text must be set before this call, which writes
// them out.
bool TIENativePngW::Comp_writeInfo() {
  return Guarded(fPng, [&] { png_write_info(fPng, fInfo); });
}

int TIENativePngW::Comp_setInterlaceHandling() {
  // Returns the number of passes, 7 for Adam7 and 1 otherwise, and the caller sends all rows once
  // per pass. libpng knows the interlace type only once the header is written, so this follows
  // Comp_writeInfo.
  return png_set_interlace_handling(fPng);
}

bool TIENativePngW::Comp_writeRows(const uint8_t* row) {
  return Guarded(fPng, [&] { png_write_row(fPng, row); });
}

bool TIENativePngW::Comp_writeEnd() {
  // With a null info struct no further text or time chunks are written before the closing one.
  return Guarded(fPng, [&] { png_write_end(fPng, nullptr); });
}

void TIENativePngW::createTextList(int size) {
  fTexts.clear();
  if (size > 0) fTexts.resize(static_cast<size_t>(size));
}

void TIENativePngW::textListSet(int index, int compression, const std::string& key, const std::string& text) {
  // An index outside the size given to createTextList is ignored; the list does not grow.
  if (index < 0 || static_cast<size_t>(index) >= fTexts.size()) return;
  fTexts[static_cast<size_t>(index)] = TextCopy{compression, PngUtf8ToLatin1(key), PngUtf8ToLatin1(text)};
}

bool TIENativePngW::Comp_setText() {
  if (fTexts.empty()) return true;
  // The entries only borrow the strings in fTexts, which is enough because png_set_text copies
  // them. The vector lives outside the guarded call, so a library jump, which lands in Guarded,
  // cannot skip its destructor.
  std::vector<png_text> list(fTexts.size());
  for (size_t i = 0; i < fTexts.size(); ++i) {
    list[i] = png_text{};
    list[i].compression = fTexts[i].Compression;
    list[i].key = fTexts[i].Key.data();
    list[i].text = fTexts[i].Text.data();
    list[i].text_length = fTexts[i].Text.size();
  }
  png_text* p = list.data();
  const int n = static_cast<int>(list.size());
  return Guarded(fPng, [&] { png_set_text(fPng, fInfo, p, n); });
}

void TIENativePngW::destroyTextList() {
  fTexts.clear();
}

// ------------------------------------------------------------------------ text

std::string PngLatin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the lead byte and the low six into the next: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string PngUtf8ToLatin1(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the UTF-8 sequence; a malformed byte counts as one character.
    size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    // A sequence cut off by the end of the string is taken byte by byte, so nothing past the end
    // is read.
    if (i + len > s.size()) len = 1;
    // A wrong continuation byte also reduces the step to one, which keeps the byte after it: 0xC3
    // 0x41 gives '?' and then 'A'.
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
    if (len == 2) {
      // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9, which fits. Two-byte characters above 0xFF have no
      // Latin-1 form and become '?'.
      const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    } else {
      // A whole three- or four-byte character yields a single '?', as does each malformed byte.
      out += '?';
    }
    i += len;
  }
  return out;
}
