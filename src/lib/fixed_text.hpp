#pragma once
// Text built in a fixed buffer: C strings and numbers appended, always NUL-terminated, nothing
// allocated. The crash handler and the log places use it where a signal may be handled.

#include <cstddef>

namespace norvo {

/// Appends to a buffer it is given; what does not fit is cut off and marks the text overflowed.
class FixedText {
 public:
  FixedText(char* out, std::size_t capacity) noexcept : out_(out), capacity_(capacity) {
    terminate();
  }
  FixedText(const FixedText&) = delete;
  FixedText& operator=(const FixedText&) = delete;

  FixedText& add(const char* text) noexcept {
    for (; *text != '\0'; ++text) add_char(*text);
    return *this;
  }
  FixedText& add_uint(unsigned long value) noexcept {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) add_char(digits[--n]);
    return *this;
  }
  FixedText& add_char(char c) noexcept {
    if (len_ + 1 < capacity_) {
      out_[len_++] = c;
    } else {
      overflow_ = true;
    }
    terminate();
    return *this;
  }
  /// Cuts the text back to `len` bytes (at most its size).
  void resize(std::size_t len) noexcept {
    if (len < len_) len_ = len;
    terminate();
  }

  /// True when everything appended fits.
  bool ok() const noexcept { return !overflow_ && capacity_ > 0; }
  std::size_t size() const noexcept { return len_; }
  const char* c_str() const noexcept { return out_; }

 private:
  void terminate() noexcept {
    if (capacity_ > 0) out_[len_ < capacity_ ? len_ : capacity_ - 1] = '\0';
  }
  char* out_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

namespace detail {
template <std::size_t N>
struct FixedTextStorage {
  char data[N];
};
}  // namespace detail

/// A FixedText with a buffer of its own of `N` bytes (the terminating NUL included).
template <std::size_t N>
class FixedTextBuffer : private detail::FixedTextStorage<N>, public FixedText {
 public:
  FixedTextBuffer() noexcept : FixedText(this->data, N) {}
};

}  // namespace norvo
