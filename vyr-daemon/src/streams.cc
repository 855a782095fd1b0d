#include "vyr/daemon/streams.h"

#include <limits>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "vyr/base/error.h"
#include "vyr/daemon/msg.h"

namespace vyr::nethost {

void StreamBuffer::push(Bytes&& data) {
  if (next_seq == std::numeric_limits<std::uint64_t>::max()) fatal("stream chunk sequence overflow");
  const std::uint64_t seq = next_seq++;
  chunks.push_back(StreamChunk{seq, std::move(data)});
  std::optional<frame::Envelope> envelope;
  if (sink) envelope = msg::net_stream_data_envelope(stream_id, seq, chunks.back().data);
  if (credit_window == 0) {
    while (chunks.size() > cap) chunks.pop_front();
  }
  if (envelope) forward(sink, *envelope);
}

void StreamBuffer::close() {
  eof = true;
  if (sink) forward(sink, msg::net_stream_eof_envelope(stream_id, next_seq));
}

asio::awaitable<bool> CreditNotifier::wait() {
  asio::error_code ec;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> wait_stream_credit(SharedStreamBuffer buffer, std::shared_ptr<CreditNotifier> credit) {
  for (;;) {
    const bool may_read = buffer->with(
        [](const StreamBuffer& b) { return b.credit_window == 0 || b.chunks.size() < b.credit_window; });
    if (may_read) co_return true;
    if (!co_await credit->wait()) co_return false;
  }
}

}  // namespace vyr::nethost
