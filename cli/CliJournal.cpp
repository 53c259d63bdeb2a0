/*
 * Turns batch records into single JSON lines, appends them to a journal, and reads them back to
 * decide whether an input still needs work. A record goes through CliRecordLine and then
 * WriteWholeLine; on a resume, Load splits the journal into lines, parses them with TFlatJson and
 * indexes the usable ones by input name. IsDone then trusts a record only if the output on disk
 * still has its size and hash. Names are stored as valid UTF-8, so lookups must convert them the
 * same way before comparing. Unset values, empty or negative, travel as null and come back unset.
 */
#include "cli/CliJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/Sha256.h"
#include "platform/IEFailure.h"

namespace {
// Length of the UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& s, size_t i) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and defeat the
  // range tests and shifts below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (b(i + k) & 0x3F);
  // Smallest code point that needs n bytes, indexed by n. C0 AF decodes to 0x2F, below 0x80, and
  // is refused as overlong.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0; // overlong or not a character
  return n;
}

// Appends cp in one to four bytes. U+20AC gives E2 82 AC: 0x20AC >> 12 is 2, the middle six bits
// are 2 and the low six are 0x2C.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A reader for the flat objects CliRecordLine writes: string, integer and null values.
class TFlatJson {
public:
  explicit TFlatJson(const std::string& s) : fS(s) {}
  bool Parse(TCliRecord& R) {
    Ws();
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return End();
    for (;;) {
      std::string key;
      Ws();
      if (!String(key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      // Both start as the unset values of a record, so a null, or a value of the wrong type for
      // its key, leaves the field unset.
      std::string str;
      int64_t num = -1;
      if (Peek() == '"') {
        if (!String(str)) return false;
      } else if (fS.compare(fI, 4, "null") == 0) {
        fI += 4;
      } else if (!Integer(num)) {
        return false;
      }
      // Unknown keys are ignored, but their values must still be a string, an integer or null, or
      // the whole line is refused. A repeated key takes its last value.
      Store(R, key, str, num);
      Ws();
      if (Eat('}')) return End();
      if (!Eat(',')) return false;
    }
  }

private:
  static void Store(TCliRecord& R, const std::string& k, std::string& s, int64_t n) {
    if (k == "status")
      R.Status = std::move(s);
    else if (k == "input")
      R.Input = std::move(s);
    else if (k == "output")
      R.Output = std::move(s);
    else if (k == "reason")
      R.Reason = std::move(s);
    else if (k == "output_sha256")
      R.OutputSha256 = std::move(s);
    else if (k == "input_size")
      R.InputSize = n;
    else if (k == "input_mtime_ns")
      R.InputMtimeNs = n;
    else if (k == "input_device")
      R.InputDevice = n;
    else if (k == "input_inode")
      R.InputInode = n;
    else if (k == "output_size")
      R.OutputSize = n;
    else if (k == "time_ns")
      R.TimeNs = n;
  }
  char Peek() const { return fI < fS.size() ? fS[fI] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || fI >= fS.size()) return false;
    ++fI;
    return true;
  }
  void Ws() {
    while (fI < fS.size() && (fS[fI] == ' ' || fS[fI] == '\t' || fS[fI] == '\r' || fS[fI] == '\n')) ++fI;
  }
  // Only white space may follow the closing brace, so two records run together on one line are
  // refused.
  bool End() {
    Ws();
    return fI == fS.size();
  }
  bool Integer(int64_t& v) {
    const size_t start = fI;
    bool neg = Eat('-');
    uint64_t u = 0;
    while (fI < fS.size() && fS[fI] >= '0' && fS[fI] <= '9') {
      // Stops before u * 10 + 9 could pass INT64_MAX. The test is slightly strict: the largest
      // number accepted is 9223372036854775799.
      if (u > (uint64_t{INT64_MAX} - 9) / 10) return false;
      u = u * 10 + static_cast<uint64_t>(fS[fI++] - '0');
    }
    // No digit was read, so the value is empty or a lone minus sign.
    if (fI == start + (neg ? 1 : 0)) return false;
    v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    return true;
  }
  bool Hex4(uint32_t& v) {
    if (fI + 4 > fS.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = fS[fI++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    for (;;) {
      if (fI >= fS.size()) return false;
      const char c = fS[fI++];
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string; JsonString writes them as
      // escapes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (fI >= fS.size()) return false;
      const char e = fS[fI++];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (!Eat('\\') || !Eat('u') || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return false;
      }
    }
  }
  // A reference, not a copy: the line must outlive the parser, which ParseCliRecordLine ensures by
  // using it within one expression.
  const std::string& fS;
  size_t fI = 0;
};

void Field(std::string& out, const char* key, const std::string& value) {
  // The text starts as "{", so a length above 1 means a field is already there and a comma is
  // needed.
  out += out.size() > 1 ? ", \"" : "\"";
  out += key;
  out += "\": ";
  out += value.empty() ? "null" : JsonString(value);
}

void Field(std::string& out, const char* key, int64_t value) {
  out += out.size() > 1 ? ", \"" : "\"";
  out += key;
  out += "\": ";
  out += value < 0 ? "null" : std::to_string(value);
}
} // namespace

std::string ValidUtf8(const std::string& Raw) {
  std::string s;
  for (size_t i = 0; i < Raw.size();) {
    const size_t n = Utf8Length(Raw, i);
    if (n == 0) {
      // One replacement per bad byte, moving on by one, so good text after a broken sequence
      // survives: E2 82 41 becomes two U+FFFD and then "A".
      s += "\xEF\xBF\xBD";
      ++i;
    } else {
      s.append(Raw, i, n);
      i += n;
    }
  }
  return s;
}

// Escaping the newline is what keeps a record on one line, which Load relies on when it splits the
// journal.
std::string JsonString(const std::string& Raw) {
  std::string out = "\"";
  for (unsigned char c : ValidUtf8(Raw)) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

std::string CliRecordLine(const TCliRecord& R) {
  std::string s = "{";
  Field(s, "status", R.Status);
  Field(s, "input", R.Input);
  Field(s, "output", R.Output);
  Field(s, "reason", R.Reason);
  Field(s, "input_size", R.InputSize);
  Field(s, "input_mtime_ns", R.InputMtimeNs);
  Field(s, "input_device", R.InputDevice);
  Field(s, "input_inode", R.InputInode);
  Field(s, "output_size", R.OutputSize);
  Field(s, "output_sha256", R.OutputSha256);
  Field(s, "time_ns", R.TimeNs);
  return s + "}\n";
}

bool ParseCliRecordLine(const std::string& Line, TCliRecord& R) {
  // Clears what the caller's record held, so nothing carries over from an earlier line. Load
  // depends on this, as it reuses a record it has moved from.
  R = TCliRecord{};
  return TFlatJson(Line).Parse(R) && !R.Status.empty() && !R.Input.empty();
}

bool WriteWholeLine(int Fd, const std::string& Line, int& Errno) {
  for (;;) {
    const ssize_t n = ::write(Fd, Line.data(), Line.size());
    // An interrupted write that returns -1 has written nothing, so repeating the whole line cannot
    // duplicate part of it.
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(Line.size())) return true;
    // A short write (a full disk) is not continued: a second write could land after another
    // process's line. The reader drops the torn part.
    Errno = n < 0 ? errno : ENOSPC;
    return false;
  }
}

TCliJournal::~TCliJournal() {
  if (fFd >= 0) ::close(fFd);
}

bool TCliJournal::Open(const std::string& Path, std::string& Error) {
  fFd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fFd < 0) {
    Error = IEErrnoText(errno);
    return false;
  }
  // A line torn by a crash (no newline at the end) gets its newline, so the next line stands alone.
  struct stat st {};
  // Stays a newline for an empty file, or when the last byte cannot be read, and then no repair is
  // made.
  char last = '\n';
  if (::fstat(fFd, &st) == 0 && st.st_size > 0) {
    // The journal's own descriptor is write-only, so the last byte is read through a second one.
    const int rd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rd >= 0) {
      if (::pread(rd, &last, 1, st.st_size - 1) != 1) last = '\n';
      ::close(rd);
    }
  }
  int err = 0;
  if (last != '\n' && !WriteWholeLine(fFd, "\n", err)) {
    Error = IEErrnoText(err);
    return false;
  }
  return true;
}

// False with Sync set may mean that only the flush failed: the line can already be in the file.
// Needs a successful Open first.
bool TCliJournal::Append(const TCliRecord& R, bool Sync, int& Errno) {
  if (!WriteWholeLine(fFd, CliRecordLine(R), Errno)) return false;
  if (Sync && ::fdatasync(fFd) != 0) {
    Errno = errno;
    return false;
  }
  return true;
}

bool TCliDoneSet::Load(const std::string& Path, std::string& Error) {
  std::ifstream f(Path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return true;
    Error = IEErrnoText(errno);
    return false;
  }
  std::string line;
  TCliRecord r;
  while (std::getline(f, line)) {
    // Torn or foreign lines are skipped without an error, so a damaged line costs one record and
    // not the journal.
    if (!ParseCliRecordLine(line, r)) continue;
    // Without a 64-digit hash and a size, IsDone would have nothing to check the output against.
    // Records of failed or skipped files are left out, so those inputs are tried again.
    if ((r.Status == "done" || r.Status == "started") && r.OutputSha256.size() == 64 && r.OutputSize >= 0)
      fByInput[r.Input].push_back(std::move(r));
  }
  if (f.bad()) {
    Error = IEErrnoText(errno);
    return false;
  }
  return true;
}

bool TCliDoneSet::IsDone(const std::string& Input, const std::string& Output, TCliRecord& Match) const {
  // Load's keys went through ValidUtf8 when they were written, so the raw name needs the same
  // treatment to match.
  const auto it = fByInput.find(ValidUtf8(Input));
  if (it == fByInput.end()) return false;
  const std::string out = ValidUtf8(Output);
  std::string hash;
  int64_t size = -1;
  bool hashed = false;
  // Newest record first, as the vectors keep the journal's line order.
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->Output != out) continue;
    // The output is hashed at most once, and only when a record names it. The file is opened by
    // its raw name, not the converted one used for comparing.
    if (!hashed) {
      struct stat st {};
      if (::stat(Output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      int err = 0;
      if (!Sha256File(Output, hash, size, err)) return false;
      hashed = true;
    }
    if (size == r->OutputSize && hash == r->OutputSha256) {
      Match = *r;
      return true;
    }
  }
  return false;
}

// A wall clock can be set back, so TimeNs is no proof of order; IsDone goes by the order of lines
// instead.
int64_t CliNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
