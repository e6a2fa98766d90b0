// SHA-256 digests, as lower-case hex: of a text (what identifies a mail in
// the run's journal) and of a file's bytes (what the per-mail report names).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

std::string Sha256Hex(const std::string& bytes);

struct FileDigest {
  bool Found = false; // false: the file could not be read; the rest is empty
  int64_t Size = 0;
  std::string Sha256;
};
// Reads the file once, in pieces, whatever its size.
FileDigest DigestOfFile(const std::string& path);

} // namespace platform
