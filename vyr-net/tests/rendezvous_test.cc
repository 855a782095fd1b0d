/*
 * Checks rendezvous_key: the key changes with the exact name (case included) and the step. It is
 * the SHA-256 of kRendezvousLabel, the name's byte length, the name and the step.
 */
#include "vyr/net/pairing/rendezvous.h"

#include <gtest/gtest.h>

#include "vyr/base/crypto.h"

using vyr::rendezvous::rendezvous_key;

TEST(Rendezvous, KeyDependsOnNameAndStepOnly) {
  EXPECT_EQ(rendezvous_key("home", 56666666), rendezvous_key("home", 56666666));
  EXPECT_NE(rendezvous_key("home", 56666666), rendezvous_key("home", 56666667));
  EXPECT_NE(rendezvous_key("home", 56666666), rendezvous_key("home", 56666665));
  EXPECT_NE(rendezvous_key("home", 1), rendezvous_key("Home", 1));
}

TEST(Rendezvous, LengthPrefixCountsUtf8Bytes) {
  // "é" is one character and two bytes.
  vyr::Bytes input(vyr::rendezvous::kRendezvousLabel.begin(),
                   vyr::rendezvous::kRendezvousLabel.end());
  // A four-byte length of 2, the two bytes of é, then step 0x0102 as eight big-endian bytes.
  for (int b : {0, 0, 0, 2, 0xC3, 0xA9, 0, 0, 0, 0, 0, 0, 1, 2}) input.push_back(std::uint8_t(b));
  EXPECT_EQ(rendezvous_key("\xC3\xA9", 0x0102), vyr::crypto::sha256(input));
}
