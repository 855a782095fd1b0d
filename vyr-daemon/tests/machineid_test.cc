/*
 * Tests for deriving the machine id: the hex and SHA-256 helpers, hashing a trimmed, prefixed
 * source, and decoding a UTF-16 registry value from a buffer and a byte count. They also check
 * that no registry value is read on this platform and how the fallback file in the identity folder
 * behaves. That file is created once and then reused, its content is kept trimmed, a blank or
 * non-UTF-8 file is replaced, and no id results when the folder cannot be made. Each fallback case
 * runs under its own temporary home.
 */
#include "vyr/daemon/machineid.h"

#include <gtest/gtest.h>

#include "vyr/base/crypto.h"
#include "vyr/base/fs.h"
#include "vyr/daemon/release.h"
#include "vyr/testing/temp_home.h"

using namespace vyr::machineid;

TEST(Release, HexAndDigest) {
  const std::uint8_t b[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(vyr::release::hex_lower(b), "000fa5ff");
  // An empty span gives an empty string, not an error.
  EXPECT_EQ(vyr::release::hex_lower({}), "");
  EXPECT_EQ(vyr::release::sha256_hex(vyr::as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MachineId, DigestOfPrefixedTrimmedSource) {
  // The digest covers the prefix plus the trimmed source, so surrounding whitespace is ignored but
  // case is not; 64 hex characters are the 32 digest bytes.
  std::string want = vyr::release::sha256_hex(vyr::as_bytes("vyr-machine-id:abc"));
  EXPECT_EQ(hash_machine_guid("abc"), want);
  EXPECT_EQ(hash_machine_guid("  abc \r\n"), want);
  EXPECT_NE(hash_machine_guid("ABC"), want);
  EXPECT_EQ(want.size(), 64u);
}

TEST(MachineId, RegistryValueDecoding) {
  // Each value sits in a 128-unit zero-filled buffer, so a NUL follows the text and a byte count
  // past the text reaches zeros, not foreign memory.
  auto value = [](std::u16string s) {
    std::vector<char16_t> buf(128, u'\0');
    std::copy(s.begin(), s.end(), buf.begin());
    return buf;
  };
  // The byte count for the given units plus the terminator at 2 bytes per unit: the 40-unit GUID
  // line gives 82.
  auto with_nul = [](std::size_t units) { return static_cast<std::uint32_t>(2 * (units + 1)); };

  auto guid = value(u"  8f1c2e3d-0000-4444-8888-123456789abc\r\n");
  EXPECT_EQ(guid_from_reg_value(guid, with_nul(40)), "8f1c2e3d-0000-4444-8888-123456789abc");

  EXPECT_EQ(guid_from_reg_value(value(u""), with_nul(0)), std::nullopt);
  // Whitespace only, including a non-ASCII space, trims to nothing and yields no GUID.
  EXPECT_EQ(guid_from_reg_value(value(u" \t\u3000"), with_nul(3)), std::nullopt);
  EXPECT_EQ(guid_from_reg_value(value(u"x"), 1), std::nullopt);  // below one unit
  EXPECT_EQ(guid_from_reg_value(value(u"x"), 0), std::nullopt);
  // An odd byte count drops its remainder; the last whole unit is the NUL.
  EXPECT_EQ(guid_from_reg_value(value(u"ab"), 5), "a");

  // 127 characters and the NUL fill the 256-byte buffer exactly.
  auto full = value(std::u16string(127, u'g'));
  // 256 bytes is all 128 units; the last one is the NUL and is dropped.
  EXPECT_EQ(guid_from_reg_value(full, 256), std::string(127, 'g'));
  // A size beyond the buffer never reads past its 128 units.
  EXPECT_EQ(guid_from_reg_value(full, 1000), std::string(127, 'g') + '\0');

  // Two surrogates that are not pairs: each becomes the same three-byte sequence, while the proper
  // pair below becomes one four-byte character.
  std::u16string lone = u"a";
  lone += char16_t(0xD800);
  lone += u"b";
  lone += char16_t(0xDC00);
  EXPECT_EQ(guid_from_reg_value(value(lone), with_nul(4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  std::u16string pair = {char16_t(0xD83D), char16_t(0xDE00)};
  EXPECT_EQ(guid_from_reg_value(value(pair), with_nul(2)), "\xF0\x9F\x98\x80");
}

// With no registry value, machine_id depends on the fallback file checked below.
TEST(MachineId, NoRegistryOnThisPlatform) { EXPECT_EQ(read_machine_guid(), std::nullopt); }

// The file holds 64 lowercase hex characters; the id is their hash, never the raw content. A
// second call returns the same id, leaves the file as it was, and no temporary file is left
// behind.
TEST(MachineId, FallbackFileIsCreatedOnceAndHashed) {
  vyr::testing::TempHome home;
  auto file = home.identity() / "machine-id";
  auto first = machine_id();
  ASSERT_TRUE(first);
  std::string stored = vyr::testing::read_text(file).value_or("");
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*first, hash_machine_guid(stored));
  EXPECT_NE(*first, stored);
  EXPECT_EQ(machine_id(), first);
  EXPECT_EQ(vyr::testing::read_text(file), stored);
  EXPECT_FALSE(std::filesystem::exists(home.identity() / "machine-id.tmp"));
}

TEST(MachineId, FallbackFileContentIsTakenTrimmedOrReplacedWhenBlank) {
  // Non-blank UTF-8 content is kept even if it is not hex, returned trimmed, and the file is left
  // untouched; blank or non-UTF-8 content is replaced by a new 64-character value that is written
  // back.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" abc \r\n", "abc"},
      {"not hex at all", "not hex at all"},
      {"   \n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},  // not UTF-8
  };
  for (const auto& [content, kept] : cases) {
    vyr::testing::TempHome home;
    home.write("machine-id", content);
    auto got = fallback_machine_id();
    ASSERT_TRUE(got);
    if (kept) {
      EXPECT_EQ(*got, *kept);
      EXPECT_EQ(vyr::testing::read_text(home.identity() / "machine-id"), content);
    } else {
      EXPECT_EQ(got->size(), 64u);
      EXPECT_EQ(vyr::testing::read_text(home.identity() / "machine-id"), *got);
    }
  }
  // machine_id hashes the trimmed content of an existing file.
  vyr::testing::TempHome home;
  home.write("machine-id", "  abc\n");
  EXPECT_EQ(machine_id(), hash_machine_guid("abc"));
}

TEST(MachineId, NoneWhenTheIdentityFolderCannotBeWritten) {
  vyr::testing::TempDir dir;
  // A file where the home folder's identity folder would go.
  ASSERT_TRUE(vyr::fs::write_file(dir.path() / "identity", vyr::as_bytes("x")));
  // A plain file named identity blocks creating the folder; the second call shows the failure
  // repeats rather than leaving partial state.
  EXPECT_EQ(fallback_machine_id_at(dir.path() / "identity" / "machine-id"), std::nullopt);
  EXPECT_EQ(fallback_machine_id_at(dir.path() / "identity" / "machine-id"), std::nullopt);
}
