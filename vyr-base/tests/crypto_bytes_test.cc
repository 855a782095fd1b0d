/*
 * Checks the hash, MAC, key-derivation, comparison and base64 helpers against fixed expected
 * outputs, then the big-endian writers, the ByteReader that reads their output back, and IoError.
 * The reader tests rest on one rule: a read that fails returns nothing and leaves the position
 * where it was, so another read form can be tried at the same spot.
 */
#include <gtest/gtest.h>

#include "vyr/base/bytes.h"
#include "vyr/base/crypto.h"
#include "vyr/base/error.h"

using namespace vyr;

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hex_lower(crypto::sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(crypto::sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Only the first 16 of the digest's 128 hex digits are compared.
  EXPECT_EQ(hex_lower(crypto::sha512(as_bytes("abc"))).substr(0, 16), "ddaf35a193617aba");
  // RFC 4231 test case 2
  EXPECT_EQ(hex_lower(crypto::hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6: a key longer than the block
  Bytes long_key(131, 0xaa);
  EXPECT_EQ(hex_lower(crypto::hmac_sha256(long_key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // RFC 2202 test case 2
  EXPECT_EQ(hex_lower(crypto::hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Crypto, HkdfRfc5869) {
  // Test case 1 (with salt) and test case 3 (no salt, no info)
  Bytes ikm(22, 0x0b);
  // parse_hex gives an empty result on an odd length or a non-hex digit (see the checks at the end
  // of the next test); both literals are well formed, so the dereference holds.
  auto okm = crypto::hkdf_sha256(ikm, *parse_hex("000102030405060708090a0b0c"),
                                 *parse_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hex_lower(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info give a different output of the same 42-byte length from the same key
  // material.
  EXPECT_EQ(hex_lower(crypto::hkdf_sha256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, ConstantTimeEqualityAndBase64) {
  EXPECT_TRUE(crypto::ct_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(crypto::ct_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(crypto::ct_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(crypto::ct_equal({}, {}));
  EXPECT_EQ(crypto::base64_encode({}), "");
  EXPECT_EQ(crypto::base64_encode(as_bytes("f")), "Zg==");
  EXPECT_EQ(crypto::base64_encode(as_bytes("foo")), "Zm9v");
  // Two fresh 32-byte draws are expected to differ; for a uniform source, a repeat has a chance of
  // 2^-256.
  EXPECT_NE(crypto::random_array<32>(), crypto::random_array<32>());
}

TEST(Bytes, BigEndianAndFields) {
  Bytes out;
  put_u32_be(out, 0x01020304);
  put_u64_be(out, 0x0102030405060708ull);
  put_field(out, std::string_view("hi"));
  // The field is a 4-byte big-endian count (2) followed by the raw bytes, so out is 4 + 8 + 4 + 2
  // = 18 bytes.
  EXPECT_EQ(hex_lower(out), "01020304" "0102030405060708" "00000002" "6869");
  ByteReader r(out);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  auto f = r.field();
  ASSERT_TRUE(f);
  EXPECT_EQ(as_text(*f), "hi");
  EXPECT_TRUE(r.empty());
  // Reading past the end gives an empty result instead of throwing.
  EXPECT_FALSE(r.u8());
  // A field whose count runs past the end is refused and consumes nothing.
  Bytes bad = {0xff, 0xff, 0xff, 0xff, 0x00};
  ByteReader rb(bad);
  // The count is far larger than the 1 byte after it, so the whole read fails and all 5 bytes stay
  // unread.
  EXPECT_FALSE(rb.field());
  EXPECT_EQ(rb.remaining(), 5u);
  // The MAC of a field is the MAC of the bytes put_field writes.
  const Bytes key(7, 0x0b);
  // The last 6 bytes of out are the count and the text, so update_field must feed the count into
  // the MAC as well as the text.
  EXPECT_EQ(crypto::HmacSha256(key).update_field("hi").finish(),
            crypto::hmac_sha256(key, ByteView(out).last(6)));
  EXPECT_EQ(parse_hex("0aFf"), (Bytes{0x0a, 0xff}));
  EXPECT_FALSE(parse_hex("0g"));
  EXPECT_FALSE(parse_hex("abc"));
}

TEST(Bytes, ReaderNeverMovesOnAFailedRead) {
  // Laid out as a field of count 1 holding 0xff, then a lone count of 9 with nothing after it.
  const Bytes body = {0, 0, 0, 1, 0xff, 0, 0, 0, 9};
  ByteReader r(body);
  EXPECT_FALSE(r.take(~std::size_t{0}));  // no wrap-around past the end
  EXPECT_FALSE(r.array<10>());
  EXPECT_FALSE(r.text());  // 0xff is not UTF-8
  EXPECT_EQ(r.position(), 0u);
  // The same byte that text() refused reads fine as a raw field, which moves the position to 5.
  ASSERT_TRUE(r.field());
  EXPECT_FALSE(r.field());  // a count of 9 runs past the end
  // Only 4 bytes remain, too few for a u64, so the position stays at 5 and the u32 read below
  // still finds the 9.
  EXPECT_FALSE(r.u64());
  EXPECT_EQ(r.position(), 5u);
  EXPECT_EQ(r.u32(), 9u);
  EXPECT_TRUE(r.empty());
}

TEST(IoError, OsErrorsCarryCodeKindAndText) {
  auto e = IoError::from_os(2);
  EXPECT_EQ(e.kind, ErrorKind::NotFound);
  EXPECT_EQ(e.os_code, 2);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::other("x").kind, ErrorKind::Other);
  // fatal ends the process, so it runs in a death-test child and its message is matched on that
  // child's error output.
  EXPECT_DEATH(fatal("stop here"), "stop here");
}
