// The writes of a package as the package writer makes them: the body first, in order, and the
// head last, into the place left before the body. A sum over the file in file order is taken from
// those writes without reading the file again: the body from the first whole piece after the head
// goes straight into a tail stream; the bytes before it are kept until the head is there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Stream: Add(data, n). makeTail gives the tail's stream for the piece number it starts at.
template <class Stream>
class BodyFirstWrites {
 public:
  using MakeTail = Stream (*)(int64_t firstPiece);

  BodyFirstWrites(int64_t piece, int64_t maxHead, MakeTail makeTail)
      : piece_(piece), maxHead_(maxHead), makeTail_(makeTail) {}

  void Wrote(int64_t at, const void* data, size_t n) {
    if (broken_ || n == 0) return;
    const auto* b = static_cast<const unsigned char*>(data);
    const auto len = static_cast<int64_t>(n);
    if (bodyStart_ < 0) {
      // The first write starts the body; the bytes before it are the head, written later.
      bodyStart_ = at;
      bodyEnd_ = at;
      tailStart_ = (at + piece_ - 1) / piece_ * piece_;
      if (tailStart_ > maxHead_) {
        broken_ = true;
        return;
      }
      head_.assign(static_cast<size_t>(tailStart_), 0);
      tail_ = makeTail_(tailStart_ / piece_);
    }
    if (at == bodyEnd_) {
      // The body goes on: the bytes before the first whole piece after the head are kept.
      const int64_t keep = std::min(len, std::max<int64_t>(0, tailStart_ - at));
      if (keep > 0) std::memcpy(head_.data() + at, b, static_cast<size_t>(keep));
      if (len > keep) tail_.Add(b + keep, static_cast<size_t>(len - keep));
      bodyEnd_ += len;
      return;
    }
    if (at == headEnd_ && at + len <= bodyStart_) {
      std::memcpy(head_.data() + at, b, n);
      headEnd_ += len;
      return;
    }
    broken_ = true;
  }

  // True when the writes seen make up exactly the file of length bytes; head then gets the
  // file's bytes before the tail.
  bool Whole(int64_t length, Stream& head) const {
    if (broken_ || bodyStart_ < 0 || headEnd_ != bodyStart_ || bodyEnd_ != length) return false;
    head.Add(head_.data(), static_cast<size_t>(std::min(tailStart_, length)));
    return true;
  }
  const Stream& Tail() const { return tail_; }

 private:
  int64_t piece_;
  int64_t maxHead_;
  MakeTail makeTail_;
  bool broken_ = false;
  int64_t bodyStart_ = -1;  // position of the first body write
  int64_t bodyEnd_ = 0;     // end of the body written so far
  int64_t headEnd_ = 0;     // end of the head written so far
  int64_t tailStart_ = 0;   // first piece boundary at or after bodyStart_
  std::vector<unsigned char> head_;  // bytes [0 .. tailStart_)
  Stream tail_;
};
