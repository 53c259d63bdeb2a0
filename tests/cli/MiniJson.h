// A small JSON reader for checking the tool's machine-readable output.
#pragma once
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace minijson {
// Turns JSON text into a tree of values that a test can index by key or position. Parse builds a
// parser over the text, which descends recursively: one function picks the kind of value from its
// first character and calls itself for members and elements. All the steps share a single read
// offset that only moves forward. Any error ends the parse with an exception, so no partial tree
// is returned.
struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Value> arr;
  std::map<std::string, Value> obj;
  // A value that is not an object throws the same way as a missing key.
  const Value& operator[](const std::string& k) const {
    auto it = obj.find(k);
    if (kind != Object || it == obj.end()) throw std::runtime_error("no key " + k);
    return it->second;
  }
  // Bounds are checked by at(), so an index into anything but an array throws too, its arr being
  // empty.
  const Value& operator[](size_t i) const { return arr.at(i); }
};

class Parser {
public:
  // Only a reference to the text is kept, so the string must outlive the parser.
  explicit Parser(const std::string& s) : s_(s) {}
  Value ParseDocument() {
    Value v = ParseValue();
    Ws();
    if (p_ != s_.size()) Fail("trailing characters");
    return v;
  }

private:
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + " at " + std::to_string(p_));
  }
  void Ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  // Skips whitespace even when the character then does not match.
  bool Eat(char c) {
    Ws();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Eat(c)) Fail("unexpected character");
  }
  // Advances only on a full match. Text running on, as in "truex", is left for the caller's next
  // check to reject.
  bool Word(const char* w) {
    const std::string ws(w);
    if (s_.compare(p_, ws.size(), ws) == 0) {
      p_ += ws.size();
      return true;
    }
    return false;
  }
  // For example 0xE9 takes the two-byte branch and gives 0xC3 0xA9.
  static void AppendUtf8(std::string& out, long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::string ParseString() {
    Expect('"');
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string");
      if (c == '\\') {
        if (p_ >= s_.size()) Fail("bad escape");
        const char e = s_[p_++];
        switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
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
          if (p_ + 4 > s_.size()) Fail("bad escape");
          long cp = std::strtol(s_.substr(p_, 4).c_str(), nullptr, 16);
          p_ += 4;
          // A surrogate pair (other tools escape text beyond the BMP this way).
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(p_, 2, "\\u") == 0 && p_ + 6 <= s_.size()) {
            const long lo = std::strtol(s_.substr(p_ + 2, 4).c_str(), nullptr, 16);
            if (lo >= 0xDC00 && lo < 0xE000) {
              // For example D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            }
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("bad escape");
        }
      } else {
        out += c;
      }
    }
    // The loop ends at a quote or at the end of the text; only the latter fails here.
    Expect('"');
    return out;
  }
  Value ParseValue() {
    Ws();
    if (p_ >= s_.size()) Fail("unexpected end");
    Value v;
    const char c = s_[p_];
    if (c == '{') {
      ++p_;
      v.kind = Value::Object;
      if (Eat('}')) return v;
      do {
        Ws();
        std::string k = ParseString();
        Expect(':');
        // A repeated key keeps its last value.
        v.obj[k] = ParseValue();
      } while (Eat(','));
      Expect('}');
    } else if (c == '[') {
      ++p_;
      v.kind = Value::Array;
      if (Eat(']')) return v;
      // A comma demands another element, so "[1,]" fails with "bad value" at the bracket.
      do v.arr.push_back(ParseValue());
      while (Eat(','));
      Expect(']');
    } else if (c == '"') {
      v.kind = Value::String;
      v.str = ParseString();
    } else if (Word("true")) {
      v.kind = Value::Bool;
      v.b = true;
    } else if (Word("false")) {
      v.kind = Value::Bool;
    } else if (Word("null")) {
    } else {
      char* end = nullptr;
      v.num = std::strtod(s_.c_str() + p_, &end);
      // No characters converted means that no number starts here.
      if (end == s_.c_str() + p_) Fail("bad value");
      v.kind = Value::Number;
      p_ = static_cast<size_t>(end - s_.c_str());
    }
    return v;
  }
  const std::string& s_;
  size_t p_ = 0;
};

inline Value Parse(const std::string& s) {
  return Parser(s).ParseDocument();
}
} // namespace minijson
