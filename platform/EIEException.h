// The engine's exception and its table of message texts.
#pragma once
#include <stdexcept>
#include <string>

enum class TIEMessage {
  ReadError,
  WriteError,
  InvalidSource,
  InvalidDestination,
  IndexOutOfBounds, // "Index out of bounds (%d)"
  BitmapUnavailable,
  FileStreamCorrupt,
  UnsupportedPixelFormat,
  UnexpectedError, // "Unexpected Error (#%d)"
};

// The text of a message; Arg fills the %d of the two texts that have one.
std::string IEMessageText(TIEMessage Msg, int Arg = 0);

class EIEException : public std::runtime_error {
public:
  explicit EIEException(const std::string& Text) : std::runtime_error(Text) {}
  explicit EIEException(TIEMessage Msg, int Arg = 0) : std::runtime_error(IEMessageText(Msg, Arg)) {}
};

// The platform's file error: a file that cannot be opened or created, with the errno that said why.
class EIEFileError : public std::runtime_error {
public:
  explicit EIEFileError(const std::string& Text, int Errno = 0) : std::runtime_error(Text), fErrno(Errno) {}
  int Errno() const { return fErrno; }

private:
  int fErrno;
};
