// The engine adapter the JPEG reader and writer talk to, and the built-in engine over libjpeg.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "image/IETypes.h"
#include "platform/IEFailure.h"
#include "platform/TProgressRec.h"

class TStream;

// Raised by an engine operation when the library reports an error. It is raised by our own
// wrapper after the library's error exit has returned control to it, so it never passes
// through the library's C frames. what() is the fixed text ("JPEG Corrupted (#38)"); Reason()
// adds the library's own message, and Kind() sorts the message code.
class EIEJpegException : public std::runtime_error {
public:
  explicit EIEJpegException(const std::string& Text, int Code) : std::runtime_error(Text), fCode(Code) {}
  EIEJpegException(const std::string& Text, int Code, TIEFailKind Kind, std::string Reason)
      : std::runtime_error(Text), fCode(Code), fKind(Kind), fReason(std::move(Reason)) {}
  int MsgCode() const { return fCode; }
  TIEFailKind Kind() const { return fKind; }
  std::string Reason() const { return fReason.empty() ? std::string(what()) : fReason; }

private:
  int fCode;
  TIEFailKind fKind = TIEFailKind::Damaged;
  std::string fReason;
};

// Colour spaces the adapter exchanges; the built-in engine maps them onto the library's.
// BGR is the container's b, g, r row order.
enum class TIEJpegCS : int { Unknown, Grayscale, RGB, YCbCr, CMYK, YCCK, BGR };

// Virtual operations in slot order. Every operation that enters the library may raise
// EIEJpegException; the rest never raise.
class TIEGenericJPEG {
public:
  virtual ~TIEGenericJPEG() = default;

  virtual void Decomp_AllocDecompStruct() = 0;
  virtual void Decomp_FreeDecompStruct() = 0;
  virtual void CreateErrorManager(TIEAbortFlag* Aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Decomp_SetErrorManager() = 0;
  // Detaches the aborting flag: a later library error raises but sets nothing.
  virtual void DisableAbortings() = 0;
  // Where the error manager and the stream managers record why they set the flag (a fatal
  // error while the flag is attached, a short write, a read error) and the library's warnings
  // (always, once per message code). Null detaches the record.
  virtual void AttachFailureRecord(TProgressRec* Progress) = 0;
  virtual int GetNumWarnings() = 0;
  virtual int GetErrMsgCode() = 0;
  virtual void Decomp_CreateDecompress() = 0;
  virtual void Decomp_DestroyDecompress() = 0;
  virtual void Decomp_SetupReadStream(TStream& Stream, TIEAbortFlag* Aborting) = 0;
  virtual void Decomp_CleanupReadStream() = 0;
  virtual int Decomp_ReadHeader(bool RequireImage) = 0;
  virtual void Decomp_SaveMarkers(int MarkerCode, unsigned LengthLimit) = 0;
  virtual bool Decomp_StartDecompress() = 0;
  virtual int Decomp_GetOutputWidth() = 0;
  virtual int Decomp_GetOutputHeight() = 0;
  virtual int Decomp_GetOutputComponents() = 0;
  virtual int Decomp_GetOutputScanline() = 0;
  // Reads up to MaxLines rows into the row pointers; returns the rows read.
  virtual int Decomp_ReadScanlines(uint8_t** Rows, int MaxLines) = 0;
  virtual bool Decomp_FinishDecompress() = 0;
  virtual void Decomp_SetOutColorSpace(TIEJpegCS Cs) = 0;
  virtual TIEJpegCS Decomp_GetOutColorSpace() = 0;
  virtual TIEJpegCS Decomp_GetJpegColorSpace() = 0;
  virtual void Decomp_SetDCTMethod(int Method) = 0; // 0 islow, 1 ifast, 2 float
  virtual int Decomp_GetDensityUnit() = 0;
  virtual int Decomp_GetXDensity() = 0;
  virtual int Decomp_GetYDensity() = 0;
  virtual bool Decomp_GetProgressiveMode() = 0;
  virtual int Decomp_GetImageWidth() = 0;
  virtual int Decomp_GetImageHeight() = 0;
  // After the header: the 8x8 blocks the frame codes over all its components, and whether its
  // entropy coding is arithmetic.
  virtual int64_t Decomp_GetCodedBlocks() = 0;
  virtual bool Decomp_GetArithCode() = 0;
  virtual void Decomp_SetScale(unsigned Num, unsigned Den) = 0;
  // Saved-marker iteration in file order: an opaque handle, null at the end.
  virtual void* Decomp_GetMarkerList() = 0;
  virtual int GetMarkerID(void* Marker) = 0;
  virtual const uint8_t* GetMarkerData(void* Marker) = 0;
  virtual int GetMarkerLength(void* Marker) = 0;
  virtual void* GetMarkerNext(void* Marker) = 0;
  virtual bool HasMarkers() = 0;

  virtual void Comp_AllocCompStruct() = 0;
  virtual void Comp_FreeCompStruct() = 0;
  virtual void Comp_SetErrorManager() = 0;
  virtual void Comp_CreateCompress() = 0;
  virtual void Comp_DestroyCompress() = 0;
  virtual void Comp_SetupWriteStream(TStream& Stream, TIEAbortFlag* Aborting) = 0;
  virtual void Comp_CleanupWriteStream() = 0;
  virtual void Comp_SetImageWidth(int W) = 0;
  virtual void Comp_SetImageHeight(int H) = 0;
  virtual void Comp_SetInputComponents(int N) = 0;
  virtual void Comp_SetInColorSpace(TIEJpegCS Cs) = 0;
  virtual void Comp_SetColorSpace(TIEJpegCS Cs) = 0;
  virtual void Comp_SetDefaults() = 0;
  virtual void Comp_SetDensityUnit(int Unit) = 0;
  virtual void Comp_SetXDensity(int D) = 0;
  virtual void Comp_SetYDensity(int D) = 0;
  virtual void Comp_SetDCTMethod(int Method) = 0;
  virtual void Comp_SetOptimizeCoding(bool V) = 0;
  virtual void Comp_SetSmoothingFactor(int V) = 0;
  virtual void Comp_SetQuality(int Quality, bool Baseline) = 0;
  virtual void Comp_SetSampleFactor(int ComponentIndex, int H, int V) = 0;
  virtual void Comp_SetWriteJFIFHeader(bool V) = 0;
  virtual void Comp_SimpleProgression() = 0;
  virtual void Comp_StartCompress(bool WriteAllTables) = 0;
  virtual void Comp_WriteMarker(int MarkerID, const uint8_t* Data, unsigned Length) = 0;
  virtual int Comp_GetNextScanlineIndex() = 0;
  virtual int Comp_WriteScanlines(uint8_t** Rows, int NumLines) = 0;
  virtual void Comp_FinishCompress() = 0;
};

// Runs a step that talks to the adapter and returns its result; a library error the adapter
// raised, or an allocation the step could not make, becomes the record's reason (the first one
// recorded stands) and false, so nothing thrown leaves the codec.
template <class F> [[nodiscard]] bool IEJpegGuarded(TProgressRec& Progress, F&& Step) {
  try {
    return Step();
  } catch (const EIEJpegException& e) {
    return Progress.Fail(e.Kind(), e.Reason());
  } catch (const std::bad_alloc&) {
    return Progress.Fail(TIEFailKind::NoMemory, "out of memory");
  }
}

// The engine that serves JPEG after the fall-backs: only the built-in one exists here, so
// ieenAuto resolves to ieenBuiltin.
TIEEngine ActiveJPEGEngine();

// A new adapter for the engine, or null when that engine is not available in this build.
std::unique_ptr<TIEGenericJPEG> IECreateJPEGEngine(TIEEngine Engine);
