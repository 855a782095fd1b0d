// SPAKE2 over edwards25519, the pairing transcript and the responder's step.
#include <gtest/gtest.h>

#include <sodium.h>

#include "pairing_keys.h"
#include "vyr/net/pairing/spake.h"
#include "vyr/net/pairing/transcript.h"

using namespace vyr;
using transcript::PairingRole;
using pairing_test::key_of;

namespace {

// Builds the shared context from the subnet bytes, the value 2, the step, key_of(1) and key_of(2).
// IdLayout shows that 2 and the step each encoded as 8 big-endian bytes, and RespondAndConfirm
// shows key_of(1) coming back as the joiner.
transcript::PairingContext context(std::string_view subnet = "home", std::uint64_t step = 7) {
  return {to_bytes(subnet), 2, step, key_of(1), key_of(2)};
}

// The joiner's side of one exchange: its message and, once the responder's
// message is known, the key.
struct Joiner {
  transcript::PairingContext ctx;
  // party must stay declared after ctx: its initializer reads ctx, because c has already been
  // moved from by then, so swapping the two fields would hash an empty context.
  spake::Party party;
  // The joiner is side A. Its first id is the initiator transcript id and its second the responder
  // one, the same pair spake_respond must derive from an equal context for the keys to agree.
  Joiner(transcript::PairingContext c, std::string_view password)
      : ctx(std::move(c)),
        party(spake::Party::start(spake::Side::A, as_bytes(password),
                                  transcript::transcript_id(ctx, PairingRole::Initiator),
                                  transcript::transcript_id(ctx, PairingRole::Responder))) {}
};

}  // namespace

// sodium_init must succeed before any libsodium call. crypto_core_ed25519_is_valid_point also
// refuses small-order and non-canonical encodings, so M and N must be proper group elements.
TEST(Spake, BuiltInPointsAreInThePrimeOrderGroup) {
  ASSERT_GE(sodium_init(), 0);
  for (auto hex : {spake::kPointMHex, spake::kPointNHex}) {
    auto p = parse_hex(hex);
    ASSERT_TRUE(p && p->size() == 32);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(p->data()), 1) << hex;
  }
}

// In run, side A uses the ids (id_a, a_b) and side B always uses (id_a, id_b). Passing "bobby" as
// a_b makes only the ids differ, so the keys must then differ even though the passwords match.
TEST(Spake, BothSidesAgreeOnlyWithTheSamePasswordAndIds) {
  Bytes id_a = to_bytes("alice"), id_b = to_bytes("bob");
  auto run = [&](std::string_view pw_a, std::string_view pw_b, ByteView a_b) {
    auto a = spake::Party::start(spake::Side::A, as_bytes(pw_a), id_a, a_b);
    auto b = spake::Party::start(spake::Side::B, as_bytes(pw_b), id_a, id_b);
    // A message is 33 bytes, one side byte (0x41 for A, 0x42 for B) followed by a 32-byte point.
    EXPECT_EQ(a.message().size(), 33u);
    EXPECT_EQ(a.message()[0], 0x41);
    EXPECT_EQ(b.message()[0], 0x42);
    Bytes am = a.message(), bm = b.message();
    auto ka = a.finish(bm);
    auto kb = b.finish(am);
    EXPECT_TRUE(ka && kb);
    return std::pair{*ka, *kb};
  };
  auto [same_a, same_b] = run("123456", "123456", id_b);
  EXPECT_EQ(same_a, same_b);
  EXPECT_EQ(same_a.size(), 32u);
  auto [pw_a, pw_b] = run("123456", "123457", id_b);
  EXPECT_NE(pw_a, pw_b);
  Bytes other_b = to_bytes("bobby");
  auto [id_ka, id_kb] = run("123456", "123456", other_b);
  EXPECT_NE(id_ka, id_kb);
}

TEST(Spake, ResponderRefusesMalformedMessages) {
  // A side-B message has the right length but the wrong first byte, so the responder, which
  // expects side A, refuses it as "bad side".
  auto b_msg = spake::Party::start(spake::Side::B, as_bytes("1"), {}, {}).message();
  Bytes identity(33, 0);
  identity[0] = 0x41;
  identity[1] = 0x01;  // the neutral element's encoding
  Bytes off_curve(33, 0xff);
  off_curve[0] = 0x41;
  // X = w*M: unblinding gives the identity, which must not yield a key.
  Bytes blinded_identity(33, 0x41);
  auto w = spake::password_scalar(as_bytes("123456"));
  auto m = *parse_hex(spake::kPointMHex);
  // Writes w*M over bytes 1..32 of a buffer whose first byte stays 0x41. Unblinding with the same
  // password "123456" that the loop below uses leaves the neutral element.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(blinded_identity.data() + 1, w.data(), m.data()), 0);
  struct Case { Bytes msg; std::string text; };
  for (const auto& c : {Case{Bytes(32, 0x41), "invalid length"}, Case{Bytes(34, 0x41), "invalid length"},
                        Case{b_msg, "bad side"}, Case{identity, "corrupt message"},
                        Case{off_curve, "corrupt message"}, Case{blinded_identity, "corrupt message"}}) {
    // Every case is refused before any key exists, and the error compares equal both as a value
    // and as its display text, which adds the "SPAKE2 handshake failed: " prefix.
    auto r = spake::spake_respond(context(), "123456", c.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), spake::SpakeError::handshake(c.text));
    EXPECT_EQ(r.error().display(), "SPAKE2 handshake failed: " + c.text);
  }
}

// Runs the full exchange. The joiner's message goes to spake_respond, whose state carries the
// responder message, the session key and the responder tag. The joiner finishes and checks the
// responder tag, then sends its own initiator tag, which verify_initiator_tag checks against the
// consumed state.
TEST(Spake, RespondAndConfirm) {
  Joiner j(context(), "042517");
  auto state = spake::spake_respond(context(), "042517", j.party.message());
  ASSERT_TRUE(state);
  Bytes joiner_msg = j.party.message();
  Bytes responder_msg = state->responder_msg;
  auto key = j.party.finish(responder_msg);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, state->session_key);
  EXPECT_TRUE(transcript::verify_confirmation(j.ctx, *key, PairingRole::Responder, joiner_msg, responder_msg,
                                              state->tag));
  auto tag = transcript::confirmation_tag(j.ctx, *key, PairingRole::Initiator, joiner_msg, responder_msg);
  // The state is moved in, so it must not be read after this call.
  auto ok = spake::verify_initiator_tag(std::move(*state), tag);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->joiner, key_of(1));
  EXPECT_EQ(ok->session_key, *key);
}

// spake_respond and finish both succeed even with a wrong password, a differently cased subnet, or
// step 8 instead of 7. The mismatch only shows when the initiator tag is verified.
TEST(Spake, WrongPasswordOrContextFailsConfirmation) {
  struct Case { std::string password; transcript::PairingContext ctx; };
  for (auto& c : std::vector<Case>{{"000000", context()},        // another password
                                   {"042517", context("Home")},  // another subnet
                                   {"042517", context("home", 8)}}) {
    Joiner j(c.ctx, c.password);
    // The responder always uses the correct context and password, and only the joiner's side
    // varies.
    auto state = spake::spake_respond(context(), "042517", j.party.message());
    ASSERT_TRUE(state);
    Bytes joiner_msg = j.party.message();
    auto key = j.party.finish(state->responder_msg);
    ASSERT_TRUE(key);
    EXPECT_NE(*key, state->session_key);
    auto tag = transcript::confirmation_tag(j.ctx, *key, PairingRole::Initiator, joiner_msg, state->responder_msg);
    auto r = spake::verify_initiator_tag(std::move(*state), tag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "key confirmation failed \u2014 pairing aborted");
  }
}

// The 139 bytes are a 22-byte label, then 4+9 for the role name, 4+4 for "home", 4+8 for the
// epoch, 4+8 for the step, and 4+32 for each key.
TEST(Transcript, IdLayout) {
  auto ctx = context();
  Bytes init = transcript::transcript_id(ctx, PairingRole::Initiator);
  Bytes resp = transcript::transcript_id(ctx, PairingRole::Responder);
  ASSERT_EQ(init.size(), 139u);
  EXPECT_EQ(as_text(ByteView(init).first(22)), transcript::kIdentityLabel);
  // This is the role name's length prefix, so both role names must be exactly 9 bytes for the
  // fixed offsets to hold.
  EXPECT_EQ(hex_lower(ByteView(init).subspan(22, 4)), "00000009");
  EXPECT_EQ(as_text(ByteView(init).subspan(26, 9)), transcript::role_name(PairingRole::Initiator));
  EXPECT_EQ(as_text(ByteView(resp).subspan(26, 9)), transcript::role_name(PairingRole::Responder));
  EXPECT_NE(transcript::role_name(PairingRole::Initiator), transcript::role_name(PairingRole::Responder));
  // Bytes 26..34 hold the role name, and every other byte must match, so the role is the only
  // difference between the two ids.
  for (std::size_t i = 0; i < init.size(); ++i) {
    if (i < 26 || i >= 35) {
      EXPECT_EQ(init[i], resp[i]) << i;
    }
  }
  // subnet, epoch, step and both keys follow, each behind its length.
  EXPECT_EQ(hex_lower(ByteView(init).subspan(35, 8)), "00000004686f6d65");
  EXPECT_EQ(hex_lower(ByteView(init).subspan(43, 12)), "000000080000000000000002");
  EXPECT_EQ(hex_lower(ByteView(init).subspan(55, 12)), "000000080000000000000007");
  // Bytes 67..70 are key 1's length prefix, so key 1 starts at 71, and only its first byte is
  // compared here.
  EXPECT_EQ(ByteView(init).subspan(71, 32).front(), key_of(1).to_bytes().front());
  // The responder's own step in place of the joiner's changes the ids.
  EXPECT_NE(transcript::transcript_id(context("home", 8), PairingRole::Initiator), init);
}

TEST(Transcript, TagsBindRoleAndMessageOrder) {
  auto ctx = context();
  Bytes key = to_bytes("k"), m1 = to_bytes("joiner"), m2 = to_bytes("responder");
  auto ti = transcript::confirmation_tag(ctx, key, PairingRole::Initiator, m1, m2);
  auto tr = transcript::confirmation_tag(ctx, key, PairingRole::Responder, m1, m2);
  EXPECT_NE(ti, tr);
  // Swapping the joiner and responder messages must change the tag for both roles.
  EXPECT_NE(transcript::confirmation_tag(ctx, key, PairingRole::Initiator, m2, m1), ti);
  EXPECT_NE(transcript::confirmation_tag(ctx, key, PairingRole::Responder, m2, m1), tr);
  EXPECT_TRUE(transcript::verify_confirmation(ctx, key, PairingRole::Initiator, m1, m2, ti));
  Bytes t(ti.begin(), ti.end());
  // A 31-byte prefix, a 33-byte tag and a tag with one flipped bit must all fail, so the
  // comparison covers the full length and every bit.
  EXPECT_FALSE(transcript::verify_confirmation(ctx, key, PairingRole::Initiator, m1, m2, ByteView(t).first(31)));
  t.push_back(0);
  EXPECT_FALSE(transcript::verify_confirmation(ctx, key, PairingRole::Initiator, m1, m2, t));
  // Dropping the extra byte first leaves a 32-byte tag whose only change is the low bit of its
  // last byte.
  t.pop_back();
  t.back() ^= 1;
  EXPECT_FALSE(transcript::verify_confirmation(ctx, key, PairingRole::Initiator, m1, m2, t));
}
