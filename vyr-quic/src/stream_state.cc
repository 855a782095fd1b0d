/*
 * Implements the stream's two byte buffers as deques of vectors. SendBuffer keeps three stream
 * offsets (queued, sent, acked) over blocks that never reallocate, so the views gather hands to
 * ngtcp2 stay valid until ack releases whole blocks; drop_unsent and clear trim it when sending
 * ends. RecvBuffer appends arrivals into blocks sized by backlog and gives them back either as a
 * moved block or copied out, with rpos_ marking how much of the front block was read.
 */
#include "stream_state.h"

#include <algorithm>
#include <cstring>

namespace vyr::quic::detail {

void SendBuffer::append(ByteView data) {
  if (data.empty()) return;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (!blocks_.empty()) {
    Bytes& back = blocks_.back();
    // Example: after a 100-byte append the block has 16 KiB capacity, so a following 200-byte
    // append lands in it; a 20000-byte append to an empty buffer gets a block of exactly that
    // capacity.
    std::size_t room = back.capacity() - back.size();
    if (room >= n) {
      back.insert(back.end(), p, p + n);  // within capacity: nothing moves
      queued_ += n;
      return;
    }
  }
  Bytes block;
  block.reserve(std::max(n, kBlock));
  block.assign(p, p + n);
  blocks_.push_back(std::move(block));
  queued_ += n;
}

std::size_t SendBuffer::gather(ngtcp2_vec* out, std::size_t max, bool& all) const {
  all = true;
  std::size_t count = 0;
  std::uint64_t off = base_;
  for (const auto& block : blocks_) {
    std::uint64_t end = off + block.size();
    if (end > sent_) {
      if (count == max) {
        all = false;
        break;
      }
      // Example: blocks of 10 and 10 bytes from base 0 with sent_ 15: the first ends at 10 and is
      // skipped, the second starts at 10 and yields a view of its last 5 bytes.
      std::size_t skip = sent_ > off ? static_cast<std::size_t>(sent_ - off) : 0;
      out[count].base = const_cast<std::uint8_t*>(block.data()) + skip;
      out[count].len = block.size() - skip;
      ++count;
    }
    off = end;
  }
  return count;
}

void SendBuffer::ack(std::uint64_t offset, std::uint64_t len) {
  acked_ = std::max(acked_, offset + len);
  // A block goes once every byte of it is acknowledged; later appends start
  // a new one.
  while (!blocks_.empty() && base_ + blocks_.front().size() <= acked_) {
    base_ += blocks_.front().size();
    blocks_.pop_front();
  }
}

void SendBuffer::drop_unsent() {
  // Blocks only ever shrink in place here: ngtcp2's views stay valid.
  std::uint64_t end = queued_;
  while (!blocks_.empty() && end - blocks_.back().size() >= sent_) {
    end -= blocks_.back().size();
    blocks_.pop_back();
  }
  // Example: blocks of 10 and 10 bytes, queued 20, sent 12: no whole block is unsent, so the last
  // is cut to its first 2 bytes and queued becomes 12.
  if (!blocks_.empty() && end > sent_) blocks_.back().resize(blocks_.back().size() - (end - sent_));
  queued_ = sent_;
}

void SendBuffer::clear() {
  blocks_.clear();
  base_ = queued_;
  sent_ = acked_ = queued_;
}

void RecvBuffer::push(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // Small messages get small blocks; a backlog gets full-size ones.
      Bytes block;
      // Example: 100 bytes into an empty buffer get a 4 KiB block; 100 KiB at once fill a 64 KiB
      // block and spill into a second.
      block.reserve(size_ + len < kSmallBlock ? kSmallBlock : kBlock);
      blocks_.push_back(std::move(block));
    }
    Bytes& back = blocks_.back();
    std::size_t n = std::min(len, back.capacity() - back.size());
    back.insert(back.end(), data, data + n);
    data += n;
    len -= n;
    size_ += n;
  }
}

Bytes RecvBuffer::take(std::size_t max) {
  if (!blocks_.empty() && rpos_ == 0) {
    Bytes& front = blocks_.front();
    // Handing over a block avoids a copy, but its whole capacity goes with
    // it: only worth it when the block is well filled.
    if (front.size() <= max && front.size() * 2 >= front.capacity()) {
      Bytes out = std::move(front);
      blocks_.pop_front();
      size_ -= out.size();
      return out;
    }
  }
  Bytes out;
  out.reserve(std::min(max, size_));
  take_into(out, max);
  return out;
}

std::size_t RecvBuffer::take_into(Bytes& out, std::size_t max) {
  std::size_t moved = 0;
  while (moved < max && !blocks_.empty()) {
    Bytes& front = blocks_.front();
    std::size_t n = std::min(max - moved, front.size() - rpos_);
    out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(rpos_),
               front.begin() + static_cast<std::ptrdiff_t>(rpos_ + n));
    rpos_ += n;
    moved += n;
    if (rpos_ == front.size()) {
      blocks_.pop_front();
      rpos_ = 0;
    }
  }
  size_ -= moved;
  return moved;
}

std::size_t RecvBuffer::clear() {
  std::size_t n = size_;
  blocks_.clear();
  rpos_ = 0;
  size_ = 0;
  return n;
}

}  // namespace vyr::quic::detail
