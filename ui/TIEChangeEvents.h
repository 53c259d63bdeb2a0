// The bitmap-change callbacks a view or grid keeps for the processing objects bound to it.
#pragma once
#include <cstdint>
#include <map>

#include "proc/IEProcTarget.h"

class TIEChangeEvents {
public:
  intptr_t Register(TIEBitmapChangeEvent Event) {
    const intptr_t h = fNext++;
    fEvents[h] = std::move(Event);
    return h;
  }
  void Remove(intptr_t Handle) { fEvents.erase(Handle); }
  // Calls each callback still registered; a callback may register or remove others.
  void Notify(bool Destroying) {
    const auto events = fEvents;
    for (auto& [h, ev] : events)
      if (ev && fEvents.count(h)) ev(Destroying);
  }

private:
  std::map<intptr_t, TIEBitmapChangeEvent> fEvents;
  intptr_t fNext = 1;
};
