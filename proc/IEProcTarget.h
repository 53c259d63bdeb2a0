// What the processing object needs from a view or thumbnail grid it is attached to.
// The window layer implements this; the engine never sees a widget.
#pragma once
#include <cstdint>
#include <functional>

#include "image/IETypes.h"

class TIEBitmap;
class TIEMask;

enum class TIEUpdateReason : uint8_t { ieurDefault, ieurImageEdited };

// Destroying true: the view is going away and must be forgotten.
// Destroying false: the view's current bitmap changed; ask GetIEBitmap again.
using TIEBitmapChangeEvent = std::function<void(bool Destroying)>;

class TIEProcTarget {
public:
  virtual ~TIEProcTarget() = default;

  // An image view (true) has a selection mask, a loading state and layers; a grid (false) has none.
  virtual bool IsImageView() const = 0;

  // The current bitmap: for a grid the selected frame's image, taken from its storage and kept
  // until the grid releases it (on the ieurImageEdited update). Null when there is none. The
  // pointer stays valid until the target raises its bitmap-change event.
  virtual TIEBitmap* GetIEBitmap() = 0;
  // Gives back a bitmap taken with GetIEBitmap without writing it back (no change was made).
  virtual void ReleaseIEBitmap() {}

  // Image views: blocks until the image being loaded is in place.
  virtual void WaitLoaded() {}
  // Image views: whether the current bitmap may be processed.
  virtual bool IsCurrentBitmapValid() { return GetIEBitmap() != nullptr; }
  // Image views: the selection mask, or null when nothing is selected.
  virtual TIEMask* SelectionMask() { return nullptr; }
  // Image views: the current layer, recorded with undo entries.
  virtual int CurrentLayerIndex() { return -1; }
  // Image views: mirrors the processing object's task (a view may show it).
  virtual void SetProgressTask(TIETask) {}

  // The change sequence of Update: set the reason, redraw, then tell the view its image changed.
  // A grid, on ieurImageEdited, drops the frame's cached thumbnail, writes the bitmap back into
  // the frame and releases it.
  virtual void SetUpdateReason(TIEUpdateReason Reason) = 0;
  virtual void Update() = 0;
  virtual void ImageChange() {}

  // Registration of a bitmap-change callback; the handle removes it again. A target raises
  // every registered callback with Destroying true before it goes away.
  virtual intptr_t RegisterBitmapChangeEvent(TIEBitmapChangeEvent Event) = 0;
  virtual void RemoveBitmapChangeEvent(intptr_t Handle) = 0;
};
