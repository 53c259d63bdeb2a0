// Sets an image's row access (ieFile: read in, write back) for the life of a scope.
#pragma once
#include "image/TIEBitmap.h"

class TIEAccessScope {
public:
  TIEAccessScope(TIEBaseBitmap& Bitmap, TIEDataAccess Access) : fBitmap(Bitmap), fOld(Bitmap.Access()) {
    fBitmap.SetAccess(Access);
  }
  ~TIEAccessScope() { fBitmap.SetAccess(fOld); }
  TIEAccessScope(const TIEAccessScope&) = delete;
  TIEAccessScope& operator=(const TIEAccessScope&) = delete;

private:
  TIEBaseBitmap& fBitmap;
  TIEDataAccess fOld;
};
