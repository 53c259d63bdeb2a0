/*
 * Turns a message code, and for two of the codes a number, into the English text that an exception
 * carries.
 */
#include "platform/EIEException.h"

#include <cstdio>

std::string IEMessageText(TIEMessage Msg, int Arg) {
  char buf[64];
  switch (Msg) {
  case TIEMessage::ReadError:
    return "Read Error";
  case TIEMessage::WriteError:
    return "Write Error";
  case TIEMessage::InvalidSource:
    return "Invalid Source";
  case TIEMessage::InvalidDestination:
    return "Invalid Destination";
  case TIEMessage::IndexOutOfBounds:
    std::snprintf(buf, sizeof buf, "Index out of bounds (%d)", Arg);
    return buf;
  case TIEMessage::BitmapUnavailable:
    return "Bitmap is unavailable";
  case TIEMessage::FileStreamCorrupt:
    return "File stream is corrupt";
  case TIEMessage::UnsupportedPixelFormat:
    return "Unsupported pixel format";
  case TIEMessage::UnexpectedError:
    break;
  }
  // Reached by UnexpectedError through its break and by a value outside the enumeration, so every
  // path returns some text.
  std::snprintf(buf, sizeof buf, "Unexpected Error (#%d)", Arg);
  return buf;
}
