// Whole-file reads and writes on top of the C library, with I/O errors as values.
#pragma once

#include <filesystem>
#include <string>

#include "vyr/base/bytes.h"
#include "vyr/base/error.h"

namespace vyr::fs {

// The whole file as bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8 (InvalidData otherwise).
IoResult<std::string> read_utf8_file(const std::filesystem::path& path);
// Creates or truncates the file and writes all bytes; nothing is forced to disk.
IoStatus write_file(const std::filesystem::path& path, ByteView bytes);
// Creates the folder and every missing parent; an existing folder is fine.
IoStatus create_dir_all(const std::filesystem::path& path);

}  // namespace vyr::fs
