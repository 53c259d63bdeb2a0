// VIvidiVoVO: the I/O object. Bound to one TIEBitmap and one TIOParams, it loads into and
// saves from that pair by file name, stream or memory buffer, choosing the codec by id,
// by extension or by content, inside one common frame (progress, abort flag, work events,
// optional worker thread).
//
// Overloads: the "(name, bool)" forms of LoadFromFile and ParamsFromFile carry their own
// names, LoadFromFileCheck and ParamsFromFileExt, so that a Boolean can never be taken
// for a file type id (true would be TIFF). The bool overloads of the id forms are deleted.
//
// Failure convention: loads and saves return true on success and leave Aborting() the
// other way round. Unknown formats and data errors never raise. Misuse and missing
// resources raise: EIEException("Bitmap is not valid"), and EIEFileError when a file cannot
// be opened or created by a per-format entry.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/IETypes.h"
#include "image/TIEBitmap.h"
#include "io/IESaveFile.h"
#include "platform/EIEException.h"
#include "platform/TProgressRec.h"

class TIOParams;
class TStream;
class TIEIOThread;
struct TIEPSHandle;
struct TIEGIFFrameCache;

enum class TIEIOWorkType : uint8_t {
  ieftBeforeLoad,
  ieftAfterLoad,
  ieftBeforeSave,
  ieftAfterSave,
  ieftBeforeAcquire,
  ieftAfterAcquire,
  ieftBeforeOther,
  ieftAfterOther,
  ieftAborted
};

// Whether a GIF load by file name keeps the composed screen, so that loading the next frame draws
// one frame instead of all before it: iefcAlways and iefcAllFrames (which keeps every frame for an
// attached view; there is none here) keep it; iefcAuto keeps it only while frames are sought, which
// this object never does; iefcNever drops it.
enum class TIEGIFFrameCaching : uint8_t { iefcAuto, iefcAlways, iefcNever, iefcAllFrames };

class VIvidiVoVO : public TObject {
public:
  // Owns a bitmap of its own and a parameter record attached to itself.
  VIvidiVoVO();
  // Works on the caller's bitmap (not owned).
  explicit VIvidiVoVO(TIEBitmap* Bitmap);
  static std::unique_ptr<VIvidiVoVO> CreateFromBitmap(TIEBitmap* Bitmap);
  // Waits for its worker threads (without aborting them).
  ~VIvidiVoVO() override;
  VIvidiVoVO(const VIvidiVoVO&) = delete;
  VIvidiVoVO& operator=(const VIvidiVoVO&) = delete;

  // ------------------------------------------------------------------ binding
  // The attached bitmap's own record when it has ParamsEnabled, else the object's own.
  TIOParams& Params();
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  // The caller's bitmap, or null when the object works on its own.
  TIEBitmap* AttachedIEBitmap() const { return fIEBitmapCreated ? nullptr : fIEBitmap; }
  // Frees the own bitmap and works on Bitmap (null: back to a fresh own bitmap).
  void SetAttachedIEBitmap(TIEBitmap* Bitmap);

  // ------------------------------------------------------------------ state
  bool Aborting() const { return fAborting; }
  void SetAborting(bool v);
  // Why the last load, probe or save failed (Failure.Kind None when it succeeded), with the
  // warnings of a load that went on: kind, text, errno where a system call failed.
  const TIEOutcome& LastError() const { return fLastError; }
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool v) { fAsyncMode = v; }
  bool AsyncRunning();
  int ThreadsCount();
  // Sets Aborting when AbortAll, then waits until no worker thread of this object runs.
  void WaitThreads(bool AbortAll = false);
  TIETask ProgressTask() const { return fProgressTask; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  bool NativePixelFormat();
  void SetNativePixelFormat(bool v);
  TColor Background() const { return fBackground; }
  void SetBackground(TColor v) { fBackground = v; }
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool v) { fStreamHeaders = v; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool v) { fWicFastLoading = v; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod v) { fDefaultDitherMethod = v; }
  TIEGIFFrameCaching GIFFrameCaching() const { return fGIFFrameCaching; }
  void SetGIFFrameCaching(TIEGIFFrameCaching v) { fGIFFrameCaching = v; }

  // Events. OnProgress gets percentages; OnFinishWork runs at every work end. On a worker
  // thread both are called on that thread.
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  // ------------------------------------------------------------------ loading
  // A "::N" suffix selects image N (Params().ImageIndex). FileFormat 0: by content.
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat = 0);
  bool LoadFromFile(const std::string& FileName, bool) = delete;
  // By extension, then (bCheckUnknown) by content when that failed.
  bool LoadFromFileCheck(const std::string& FileName, bool bCheckUnknown);
  bool LoadFromFileAuto(const std::string& FileName); // content, else extension
  bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromStream(TStream& Stream, TIOFileType FileFormat = 0);
  bool LoadFromStream(TStream& Stream, bool) = delete;
  bool LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat);
  bool LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format = 0);

  // ------------------------------------------------------ parameter probe
  bool ParamsFromFile(const std::string& FileName, TIOFileType Format = 0);
  bool ParamsFromFile(const std::string& FileName, bool) = delete;
  // bUseExtension: the extension's id, else content.
  bool ParamsFromFileExt(const std::string& FileName, bool bUseExtension);
  bool ParamsFromStream(TStream& Stream, TIOFileType Format = 0);
  bool ParamsFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format = 0);

  // ------------------------------------------------------------------ saving
  // ImageFormat below 1: by extension, else Params().FileType, else JPEG. A file save goes
  // to a temporary file in the target's folder that replaces the target only when the
  // writer finished without aborting; otherwise the target is left untouched.
  bool SaveToFile(const std::string& FileName, TIOFileType ImageFormat = -1);
  // The next file save replaces its target only if it is still the file Identity describes (the
  // one that was read); otherwise it fails with kind Changed and leaves the target alone.
  void ExpectUnchangedTarget(const TIEFileIdentity& Identity) { fExpectTarget = Identity; }
  bool SaveToStream(TStream& Stream, TIOFileType FileType = 0);

  // --------------------------------------------------- per-format entries
  // TIFF and GIF loads return an image count (negative or 0 on failure).
  int LoadFromFileTIFF(const std::string& FileName);
  int LoadFromStreamTIFF(TStream& Stream);
  int LoadFromFileGIF(const std::string& FileName);
  int LoadFromStreamGIF(TStream& Stream);
  bool LoadFromFileJpeg(const std::string& FileName);
  bool LoadFromStreamJpeg(TStream& Stream);
  bool LoadFromFilePCX(const std::string& FileName);
  bool LoadFromStreamPCX(TStream& Stream);
  bool LoadFromFileBMP(const std::string& FileName);
  bool LoadFromStreamBMP(TStream& Stream);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromStreamICO(TStream& Stream);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromStreamCUR(TStream& Stream);
  bool LoadFromFilePNG(const std::string& FileName);
  bool LoadFromStreamPNG(TStream& Stream);
  bool LoadFromFileTGA(const std::string& FileName);
  bool LoadFromStreamTGA(TStream& Stream);
  bool LoadFromFilePXM(const std::string& FileName);
  bool LoadFromStreamPXM(TStream& Stream);
  bool LoadFromFileWBMP(const std::string& FileName);
  bool LoadFromStreamWBMP(TStream& Stream);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromStreamDCX(TStream& Stream);

  void SaveToFileTIFF(const std::string& FileName);
  void SaveToStreamTIFF(TStream& Stream);
  void SaveToFileGIF(const std::string& FileName);
  void SaveToStreamGIF(TStream& Stream);
  void SaveToFileJpeg(const std::string& FileName);
  void SaveToStreamJpeg(TStream& Stream);
  void SaveToFilePCX(const std::string& FileName);
  void SaveToStreamPCX(TStream& Stream);
  void SaveToFileBMP(const std::string& FileName);
  void SaveToStreamBMP(TStream& Stream);
  void SaveToFileICO(const std::string& FileName);
  void SaveToStreamICO(TStream& Stream);
  void SaveToFilePNG(const std::string& FileName);
  void SaveToStreamPNG(TStream& Stream);
  void SaveToFileTGA(const std::string& FileName);
  void SaveToStreamTGA(TStream& Stream);
  void SaveToFilePXM(const std::string& FileName);
  void SaveToStreamPXM(TStream& Stream);
  void SaveToFileWBMP(const std::string& FileName);
  void SaveToStreamWBMP(TStream& Stream);
  void SaveToFileDCX(const std::string& FileName);
  void SaveToStreamDCX(TStream& Stream);
  void SaveToFilePS(const std::string& FileName);
  void SaveToStreamPS(TStream& Stream);
  // Page edits of multi-image files, each through the atomic save: the file is read, edited in
  // memory and replaced only when the whole edit succeeded and the file did not change meanwhile
  // (otherwise it stays byte for byte as it was, and LastError says why). Insert places the
  // bitmap at Params().ImageIndex (GIF_ImageIndex, TIFF_ImageIndex: last when past the end);
  // Replace puts it in place of that image; Delete takes image Index out. GIF and TIFF return the
  // new count (GIF -1, TIFF 0 on failure); the DCX entries report through Aborting.
  int InsertToFileGIF(const std::string& FileName);
  int ReplaceFileGIF(const std::string& FileName);
  int DeleteFromFileGIF(const std::string& FileName, int Index);
  int InsertToFileTIFF(const std::string& FileName);
  int ReplaceFileTIFF(const std::string& FileName);
  int DeleteFromFileTIFF(const std::string& FileName, int Index);
  void InsertToFileDCX(const std::string& FileName);
  void ReplaceFileDCX(const std::string& FileName);
  void DeleteFromFileDCX(const std::string& FileName, int Index);
  // A JPEG copied with its EXIF (APP1) or IPTC (APP13) replaced by the record's, the image data
  // untouched. File to file: the output is replaced only when the copy succeeded. In place:
  // through the atomic save with the lost-update guard. Stream to stream: from the input's
  // position. False when the input is no JPEG marker stream or the block cannot be written.
  bool InjectJpegEXIF(const std::string& InputFileName, const std::string& OutputFileName);
  bool InjectJpegEXIF(const std::string& FileName);
  bool InjectJpegEXIF(TStream& InputStream, TStream& OutputStream);
  bool InjectJpegIPTC(const std::string& InputFileName, const std::string& OutputFileName);
  bool InjectJpegIPTC(const std::string& FileName);
  bool InjectJpegIPTC(TStream& InputStream, TStream& OutputStream);
  // Documents of several pages: CreatePSFile, then SaveToPS once per page, then ClosePSFile.
  void CreatePSFile(const std::string& FileName);
  void SaveToPS();
  void ClosePSFile();

  // ------------------------------------------------------ generic by id
  // Per-format file and stream frames for any id with a codec in the codec table.
  bool LoadFromFileById(const std::string& FileName, TIOFileType Id);
  bool LoadFromStreamById(TStream& Stream, TIOFileType Id);
  void SaveToFileById(const std::string& FileName, TIOFileType Id);
  void SaveToStreamById(TStream& Stream, TIOFileType Id);

  // Makes the pixels square from DpiX/DpiY (resampling image and alpha).
  void AdjustDPI();

private:
  friend class TIEIOThread;
  enum class Method : uint8_t {
    LoadFile,
    LoadFileChoice,
    LoadFileById,
    LoadStream,
    LoadStreamById,
    LoadBuffer,
    SaveFile,
    SaveFileById,
    SaveStream,
    SaveStreamById
  };

  bool RunAsync(Method M, const std::string& FileName, TStream* Stream, TIOFileType Id,
                const void* Buffer = nullptr, int64_t BufferSize = 0);
  bool OnWorkerThread() const;
  void ValidateForLoad();
  void ValidateForSave();
  void SetupProgress(TProgressRec& Progress);
  void IntProgress(int Percent);
  void WorkStart(TIEIOWorkType Work);
  void WorkEnd(TIEIOWorkType Work);
  // Aborting set, work end ieftAborted, false: the outcome of an unknown format (Text: why,
  // when it is not simply unknown).
  bool FailUnknown(TIEFailKind Kind = TIEFailKind::UnknownFormat, std::string Text = {});
  void SetLastError(TIEFailKind Kind, std::string Text, int Errno = 0);
  // The reason of the exception being handled (called inside a catch block).
  void LastErrorFromException();
  // After a codec ran: its outcome, or a plain reason when it set the flag without one.
  void TakeOutcome(const TProgressRec& Progress, TIOFileType Id);
  // Runs Body; the work end End is signalled also when Body raises.
  void RunFramed(TIEIOWorkType End, const std::function<void()>& Body);
  // Drops metadata, file name and id (loads through entries without an entry point).
  void ForgetFile();
  bool DispatchLoadFile(const std::string& FileName, TIOFileType Id);
  bool DispatchLoadStream(TStream& Stream, TIOFileType Id);
  bool LoadStreamFrame(TStream& Stream, const std::string& FileName, TIOFileType Id);
  bool GenericLoad(TStream* Stream, const std::string& FileName, TIOFileType Id);
  // StreamHeaders: a stream save of JPEG data gets the 12-byte header in front.
  void SaveStreamCore(TStream& Stream, TIOFileType Id, bool StreamHeaders = false);
  void GenericSave(TStream* Stream, const std::string& FileName, TIOFileType Id);
  bool ProbeStream(TStream& Stream, TIOFileType Id);
  // The frame of the page edits: Edit gets the file's bytes in Source and writes the whole new file
  // into Dest (an in-place editor copies Source into Dest first); its result is kept when it is
  // above Failed and the record did not abort. Returns the result, or Failed.
  int EditFile(const std::string& FileName, TIOFileType Id, bool NeedsBitmap, int Failed,
               const std::function<int(TStream& Source, TStream& Dest, TProgressRec& Progress)>& Edit);
  bool ProbeEnd(bool Ok);

  std::unique_ptr<TIOParams> fParams;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;
  bool fIEBitmapCreated = false;
  TColor fBackground = 0;
  bool fStreamHeaders = false;
  bool fAutoAdjustDPI = false, fFilteredAdjustDPI = false;
  // Worker threads of this object, guarded by fAsyncThreadsCS; fAsyncThreadsFinishEvent is
  // signalled when the list becomes empty.
  std::vector<TIEIOThread*> fAsyncThreads;
  std::condition_variable fAsyncThreadsFinishEvent;
  std::mutex fAsyncThreadsCS;
  bool fAsyncMode = false;
  bool fWicFastLoading = false;
  TIEDitherMethod fDefaultDitherMethod = TIEDitherMethod::ieThreshold;
  TIEGIFFrameCaching fGIFFrameCaching = TIEGIFFrameCaching::iefcAuto;
  std::unique_ptr<TIEGIFFrameCache> fGIFCache;
  TIEAbortFlag fAborting{false};
  std::atomic<bool> fAbortRequested{false}; // a stop that outlives the start of a worker's operation
  void ClearAborting();
  TIEOutcome fLastError;
  std::optional<TIEFileIdentity> fExpectTarget;
  TIETask fProgressTask = TIETask::ietUnknown;
  // The open PostScript document of CreatePSFile.
  std::unique_ptr<TStream> fPS_stream;
  std::unique_ptr<TIEPSHandle> fPS_handle;
};

// Saves Bitmap to FileName; a JPEG name is written at JpegQuality (when above 0), any other
// name by its extension. Every exception gives false.
// Outcome, when given, receives why the save failed; Unchanged, when given, is what the target must
// still be for the save to replace it.
bool SaveBitmapToFile(TIEBitmap& Bitmap, const std::string& FileName, int JpegQuality,
                      TIOParams* Params = nullptr, TIEOutcome* Outcome = nullptr,
                      const TIEFileIdentity* Unchanged = nullptr);

// The save format of a file name's extension (0 when none).
TIOFileType IESaveFormatOfExtension(const std::string& FileName);
// The load id of a file name's extension: registry entry, 15 for ".avi", 23 and 22 for
// the media extensions, else 0.
TIOFileType IELoadFormatOfExtension(const std::string& FileName);
