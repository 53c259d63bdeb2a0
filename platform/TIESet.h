// A small typed bit-set over an enumeration.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <type_traits>

// A small typed set over an enumeration of at most 64 members.
template <typename E> class TIESet {
public:
  constexpr TIESet() = default;
  constexpr TIESet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  // Moves the member's bit down to position 0, so one mask serves every member.
  constexpr bool Contains(E e) const { return (fBits >> Bit(e)) & 1u; }
  constexpr TIESet& Include(E e) {
    // The one is 64 bits wide because shifting an int by 32 or more is undefined. A member of
    // value 3 adds 8 to the bits.
    fBits |= uint64_t{1} << Bit(e);
    return *this;
  }
  constexpr TIESet& Exclude(E e) {
    fBits &= ~(uint64_t{1} << Bit(e));
    return *this;
  }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr uint64_t Bits() const { return fBits; }
  constexpr TIESet operator|(TIESet o) const {
    TIESet s;
    s.fBits = fBits | o.fBits;
    return s;
  }
  constexpr TIESet operator&(TIESet o) const {
    TIESet s;
    s.fBits = fBits & o.fBits;
    return s;
  }
  constexpr bool operator==(const TIESet&) const = default;

private:
  // The enumerator's value is its bit number, so it has to lie in 0 to 63.
  static constexpr unsigned Bit(E e) {
    return static_cast<unsigned>(static_cast<std::underlying_type_t<E>>(e));
  }
  uint64_t fBits = 0;
};
