/*
 * Checks that trim_unicode_space strips white space from both ends, whether one ASCII byte or a
 * multi-byte UTF-8 character, while inner spaces and other characters stay and an all-space input
 * becomes empty.
 */
#include "vyr/base/text.h"

#include <gtest/gtest.h>

using vyr::text::trim_unicode_space;

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" HOST-1 \n", "HOST-1"},
      {"   ", ""},
      {"", ""},
      {"\t\r\v\fabc\x0B", "abc"},
      {"\xC2\xA0" "a b\xE3\x80\x80", "a b"},          // NBSP, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},                 // line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // zero-width space is no White_Space
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << in;
}
