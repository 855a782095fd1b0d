// Every transport setting of the layer, in one place. What a peer sees of
// them (the transport parameters) is marked as such.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vyr/quic/quic.h"

namespace vyr::quic::detail {

using namespace std::chrono_literals;

// Length of the connection ids this side issues: random, so they route
// datagrams and cannot be guessed.
inline constexpr std::size_t kCidLen = 16;

// The bound given to ngtcp2 on the UDP payloads it may send: a 1500-byte
// link MTU minus the IPv6 and UDP headers (its largest probe, kLargestProbe
// below, stays under it). A slot of a packet train holds one such packet.
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kPacketSlot = 1500;
// What every QUIC path carries: the size of the handshake's datagrams, and
// the size packets keep to after a black hole (below).
inline constexpr std::size_t kBasePayload = 1200;
// The largest size ngtcp2 0.12.1's path MTU discovery probes, and so the
// largest datagram sent: it probes 1,406, 1,342, 1,232 and 1,444 bytes (a
// 1,454, 1,390, 1,280 and 1,492-byte link less 48), each the next one above
// the size reached, once the handshake is confirmed.
inline constexpr std::size_t kLargestProbe = 1444;

// Black-hole detection (blackhole.h): ngtcp2 never lowers a path's size,
// so a path whose MTU falls below it (a route moved onto a tunnel, no ICMP
// reaching the sender; the kernel's cached path MTU is ignored anyway, see
// udp.cc) would lose every full-size packet and every resend of its data.
// The path is taken to have fallen once kBlackHolePtos probe timeouts in a
// row found nothing acknowledged while datagrams above the base size were
// out: one timeout is a tail loss, common on any lossy link; a second means
// the first timeout's probes, full-size too, were lost as well. The probes
// of the second timeout and all packets after it go at the base size, so the
// stream goes on about three probe timeouts after the fall. A send that the
// kernel refuses for its size (an interface whose MTU fell) counts at once.
// A fall found in error (the whole path out for a while) costs only the
// larger packets until the hold ends.
inline constexpr std::size_t kBlackHolePtos = 2;
// The base size holds for kBlackHoleHold; then the full size is tried again
// (RFC 8899 searches again too). ngtcp2 0.12 has no call that reruns its
// discovery (only a new path does), so the try is made with data packets at
// the size ngtcp2 found: on a path that is still narrow it costs the same
// three probe timeouts once more, and each fall within a hold of the last
// try doubles the hold, up to kBlackHoleMaxHold (RFC 8899's PMTU_RAISE_TIMER),
// so that a path that stays narrow loses about a second in ten minutes.
inline constexpr auto kBlackHoleHold = 60s;
inline constexpr auto kBlackHoleMaxHold = 600s;

// Transport parameters: the credit a peer may use before the first window
// update (per connection, and per bidirectional stream in each direction),
// and how many bidirectional streams it may have open at once. The stream
// limit is renewed as the peer's streams close; unidirectional streams are
// not used. The windows start small, so that a connection nobody reads
// holds little; they grow while the reader keeps up.
inline constexpr std::uint64_t kInitialMaxData = 512u << 10;
inline constexpr std::uint64_t kInitialMaxStreamData = 512u << 10;
inline constexpr std::uint64_t kMaxStreamsBidi = 128;
// Connection ids beyond the first serve only a change of path (a peer whose
// NAT rebinds): one spare is enough.
inline constexpr std::uint64_t kActiveCidLimit = 2;

// ngtcp2 doubles a receive window each time the reader used it up within
// two round trips, up to these. The connection's bounds what one connection
// can make the layer buffer.
inline constexpr std::uint64_t kMaxWindow = kMaxUnreadPerConnection;
inline constexpr std::uint64_t kMaxStreamWindow = kMaxWindow;

// Reads add credit; a flush of its own is asked for once this much was read
// since the last (well below half of the smallest window, after which ngtcp2
// announces credit), so small reads cost no wake-up.
inline constexpr std::size_t kCreditFlush = 64u << 10;

// Acknowledgements. One goes at once for every second ack-eliciting packet
// received (kAckThreshold), and for a lone one once kMaxAckDelay (a
// transport parameter) or an eighth of the smoothed RTT has passed, whichever
// is less, so only links of a round trip over 80 ms wait the whole bound. A
// peer that paces its packets further apart than the bound has each of its
// round-trip samples raised by it. With ngtcp2's 25 ms, quic-go at a 1.5 s
// round trip (packets about 36 ms apart) now and then took the 20 ms for
// queueing, left slow start at tens of KB and grew a packet per round trip
// from there, doubling the time of a 1 MiB transfer. The cost is an ACK for
// each packet of a peer whose packets come 10 to 25 ms apart on such a link,
// where it was one for two, and a peer's probe timeout 15 ms shorter.
inline constexpr auto kMaxAckDelay = 10ms;
inline constexpr std::size_t kAckThreshold = 2;

// Unsent bytes a stream may hold before write_all waits for the packets to
// go out.
inline constexpr std::size_t kSendAhead = 1u << 20;

// Packets written per flush at the most; the send quantum and the pacing of
// ngtcp2 usually stop it earlier.
inline constexpr std::size_t kMaxBurstPackets = 64;
// A packet train is one UDP send, so it stays within the largest UDP payload
// (IPv4's); the kernel refuses a longer one as too large.
inline constexpr std::size_t kMaxTrainBytes = 65507;

// The round trip assumed before the first one is measured. ngtcp2's probe
// timeout is then three times it (the RTT plus four times half of it), so a
// lost first Initial, or a first flight of the server's that was lost, is
// sent again after about 200 ms, then 400 and 800 ms more, as quic-go does
// (twice its 100 ms). ngtcp2's default of 333 ms waits a second first and
// 15 s after four losses: at 30 % lost each way two handshakes in five took
// over a second. The cost is on a link whose round trip is longer than
// 200 ms: the client sends its Initial again once or twice before the first
// answer comes (at 200 and 600 ms on a 500 ms round trip), and the server
// its first flight, as far as the amplification limit lets it (three times
// what it received from an address it has not validated; the client's
// resent Initials raise that). Once a round trip was measured it sets the
// timer.
inline constexpr auto kInitialRtt = 66ms;
// A client's probe before the handshake is confirmed goes twice, as the
// two datagrams a probe timeout may send: ngtcp2 sends one there, where
// quic-go sends two, and over a lossy link each lost probe doubles the wait
// for the next. The copy is dropped as a duplicate by a peer that has the
// first. A server sends its probes once: the copy would not count towards
// its amplification limit.

// Stream bytes a connection sends before its handshake is confirmed, at the
// most; the rest waits for the confirmation (a client's: the server's
// HANDSHAKE_DONE, a round trip after the dial returned). The peer cannot
// acknowledge them before it has this side's Finished, and ngtcp2 0.12 sends
// a Finished again that it declared lost (once the peer acknowledged a later
// Handshake packet) only while the bytes in flight are below the congestion
// window: with no other Handshake packet in flight no probe timer is left
// for it, and none runs for 1-RTT packets before the confirmation. What
// counts in flight meanwhile and leaves the count only at the confirmation:
// the rest of the Handshake flight (under 1.2 KB; an ngtcp2 server drops its
// Handshake keys at completion and never acknowledges it), path MTU probes
// (1,406 bytes, a probe timeout apart: one or two by the time a loss shows,
// a round trip on), a NEW_CONNECTION_ID packet, and these stream bytes. The
// window at completion is at least the initial 14,520 bytes unless a loss of
// the handshake cut it; the Finished's loss cuts it to 70 % (CUBIC's,
// ngtcp2's default: 10,164 bytes), or to 7,114 after one earlier cut.
// Against at most about 4 KB of the others, 2,400 stream bytes (two packets'
// worth at the smallest size) leave room for the resend in both. Had stream
// packets filled the window, the peer's handshake would have waited for the
// idle timeout. After more cuts than that the MTU probes alone can fill the
// window: that is ngtcp2's, and no bound here changes it. A dialer's first
// message (the seed-proof exchange's offer) is far smaller, so it goes at
// completion and a dial keeps to the round trips of its exchange; a first
// write of more waits about a round trip for the rest.
inline constexpr std::uint64_t kUnconfirmedStreamBytes = 2400;

// Unaccepted incoming attempts, and handshakes in progress, beyond these are
// dropped: this is what bounds the work a flood of Initials can cause.
inline constexpr std::size_t kMaxQueuedIncoming = 256;
inline constexpr int kMaxHandshaking = 512;

// Once this many handshakes are in progress, a new attempt must prove its
// address first (retry.h): its first Initial gets a Retry, which costs the
// server nothing kept and an honest dialer one round trip, and only the
// Initial that brings the token back is taken in. Below it, dials pay
// nothing. At half the bound, sources that never answer (spoofed ones) can
// hold at most that half, each for kServerHandshakeTimeout; the other half
// stays for dialers that proved their address, which is more than any
// honest burst of dials needs. What is left is a flood from many real
// addresses, each of which must receive the Retry and answer it: it is
// bounded by kMaxHandshaking and by the time limit below, not kept out.
inline constexpr int kRetryAbove = kMaxHandshaking / 2;
// A token is valid this long after its Retry: its Initial comes one round
// trip later, and a longer life only widens the window in which a token
// seen on the path could be replayed from the dialer's address. An Initial
// whose token does not verify is answered with a close (INVALID_TOKEN)
// rather than dropped: a dialer takes one Retry per attempt only, so a
// second one could not help it, and the close ends its attempt at once
// instead of at its caller's bound. The close is smaller than the Initial
// and keeps nothing, as the Retry does.
inline constexpr auto kRetryTokenLife = 10s;

// A server's handshake that has not completed this long after its first
// Initial ends silently (quic-go's limit too), so that a real source that
// stops holds its slot of kMaxHandshaking for seconds, not the idle
// timeout. The cost: a dialer whose handshake takes longer, over a link
// that loses most of what it carries, fails. A dialer has no such limit of
// the layer's own: its attempts hold nothing of anybody else's, and its
// caller bounds the dial with what it is willing to wait (the idle timeout
// ends one that never hears back).
inline constexpr auto kServerHandshakeTimeout = 10s;

// A connection released with code 0 keeps delivering what was written while
// the peer is alive. It closes once everything is acknowledged, or once the
// peer has fallen silent: no packet of its decrypted for kLingerPtos probe
// timeouts and at least kLingerSilence, while at least kLingerProbes probes
// (ack-eliciting packets a probe timeout apart) went unanswered for a probe
// timeout each. The silence is judged after the input already queued was
// read (a process that was not scheduled has not heard a silent peer). While
// it lingers, a PING goes whenever nothing was sent or received for a probe
// timeout (at least kLingerSilence / kLingerProbes), so that a peer whose
// window is closed still answers, as TCP's persist timer probes a zero
// window. The idle timeout bounds the linger as a whole.
inline constexpr int kLingerPtos = 3;
inline constexpr auto kLingerSilence = 1000ms;
inline constexpr std::size_t kLingerProbes = 4;

// A connection that closed is remembered by its endpoint for kClosingPtos
// probe timeouts from the close, and at least kClosingFloor: one that sent
// its CONNECTION_CLOSE answers the peer's late packets with it again, one
// that received the peer's drops them. It is for a peer whose copy of the
// close was lost: its probe timer, about ours, doubles after each probe that
// goes unanswered, so its first four probes come within 1 + 2 + 4 + 8 = 15 of
// its probe timeouts of the close (RFC 9000 asks for at least three), and on
// a young lossy connection whose timer had backed off already they come
// seconds apart, which the floor covers (quic-go keeps its closed
// connections as long). An endpoint keeps at most kMaxClosing such entries
// (a few hundred bytes each, a close that went before the handshake ended
// about 1.2 KiB), the oldest making room, so a host that closes more than
// about 200 connections a second keeps them for less.
inline constexpr int kClosingPtos = 15;
inline constexpr auto kClosingFloor = 5000ms;
inline constexpr std::size_t kMaxClosing = 1024;
// Entries due within this of each other are forgotten in one wake-up.
inline constexpr auto kClosingSlack = 100ms;

// Happy Eyeballs (RFC 8305): the next address of a dial is tried this long
// after the previous attempt started, or at once when it failed.
inline constexpr auto kAttemptDelay = 250ms;

// Kernel buffers of each UDP socket.
inline constexpr int kSocketBuffer = 4 << 20;

// One read may carry up to 64 KiB: with receive offload the kernel joins
// datagrams of one sender.
inline constexpr std::size_t kMaxRead = 65535;
// Reads of one wake-up go into arenas of this size, so a burst costs no
// allocation per datagram.
inline constexpr std::size_t kArenaSize = 1u << 20;
inline constexpr int kMaxReadsPerWake = 256;

}  // namespace vyr::quic::detail
