// Whole-file reads and writes on top of the C library, with I/O errors as values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "vyr/base/bytes.h"
#include "vyr/base/error.h"

namespace vyr::fs {

// The whole file as bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8 (InvalidData otherwise).
IoResult<std::string> read_utf8_file(const std::filesystem::path& path);
// One write(2) of a chunk: the bytes taken (maybe fewer), or the error. A
// seam so that tests can fail a write part-way, as a full disk does.
using WriteStep = std::function<IoResult<std::size_t>(int fd, ByteView chunk)>;
IoResult<std::size_t> os_write(int fd, ByteView chunk);

// Writes all bytes to a new file at the path: whatever is there first is
// removed (a link itself, never what it points to) and the file is created
// exclusively, so nothing at the path can redirect the write. On any failure
// no file is left. Nothing is forced to disk.
IoStatus write_file(const std::filesystem::path& path, ByteView bytes,
                    const WriteStep& write = os_write);
// Creates the folder and every missing parent; an existing folder is fine.
IoStatus create_dir_all(const std::filesystem::path& path);

}  // namespace vyr::fs
