// Small text helpers over UTF-8.
#pragma once

#include <string_view>

namespace vyr::text {

// The text without Unicode White_Space characters at either end. The input
// is valid UTF-8; bytes that do not form a white-space character are kept.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vyr::text
