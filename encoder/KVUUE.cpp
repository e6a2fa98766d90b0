// The encoder reads the source in blocks of whole 45-byte lines and writes
// each block's lines in one write. Full 3-byte groups go through a table of
// two output characters per 12 input bits, built from Alphabet at each start.
#include "encoder/KVUUE.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t kLineBytes = 45;
constexpr int64_t kBlockLines = 4096;
// The longest line: length character, 60 characters, CR LF.
constexpr int64_t kMaxLineText = 63;

using PairTable = std::array<std::array<char, 2>, 4096>;

void BuildPairs(const std::array<char, 64>& alphabet, PairTable& pairs) {
  for (std::size_t v = 0; v < pairs.size(); ++v)
    pairs[v] = {alphabet[v >> 6], alphabet[v & 63]};
}

// Writes one line of n (1 to 45) source bytes and returns the end of its text.
char* EncodeLine(const uint8_t* in, int64_t n, const std::array<char, 64>& alphabet,
                 const PairTable& pairs, UUMethods method, char* out) {
  if (method == uuCode) *out++ = alphabet[static_cast<std::size_t>(n)];
  const uint8_t* groupsEnd = in + n / 3 * 3;
  for (; in != groupsEnd; in += 3, out += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 0xFFF].data(), 2);
  }
  switch (n % 3) {
  case 1:
    *out++ = alphabet[in[0] >> 2];
    *out++ = alphabet[(in[0] << 4) & 48];
    if (method == uuMime) out = std::copy_n("==", 2, out);
    break;
  case 2:
    *out++ = alphabet[in[0] >> 2];
    *out++ = alphabet[((in[0] << 4) & 48) | (in[1] >> 4)];
    *out++ = alphabet[(in[1] << 2) & 60];
    if (method == uuMime) *out++ = '=';
    break;
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

} // namespace

TKVUUProcessor::TKVUUProcessor(TComponent* Owner) : TComponent(Owner) {}

void TKVUUProcessor::EncodeStream() {
  SourceStream->SetPosition(0);
  // A source that grows while it is encoded (a log being written) is encoded
  // as it was at the start; otherwise the text would grow as long as the writer writes.
  const int64_t size = SourceStream->Size();
  Fire(OnBeginEncode, this);
  try {
    LoadAlphabet();
    EncodeLines(size);
  } catch (...) {
    TargetStream->SetPosition(0);
    Fire(OnEndEncode, this);
    throw;
  }
  TargetStream->SetPosition(0);
  Fire(OnEndEncode, this);
}

void TKVUUProcessor::LoadAlphabet() {
  static constexpr char mime[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t v = 0; v < Alphabet.size(); ++v)
    Alphabet[v] = Method == uuMime ? mime[v] : static_cast<char>(v == 0 ? '`' : v + 32);
}

void TKVUUProcessor::EncodeLines(int64_t size) {
  PairTable pairs;
  BuildPairs(Alphabet, pairs);
  std::vector<uint8_t> in(static_cast<std::size_t>(kBlockLines * kLineBytes));
  std::vector<char> out(static_cast<std::size_t>(kBlockLines * kMaxLineText));
  for (int64_t position = SourceStream->Position(); position < size;
       position = SourceStream->Position()) {
    const int64_t n =
        SourceStream->Read(in.data(), std::min(static_cast<int64_t>(in.size()), size - position));
    // A source that yields less than its size promised (a file shrinking
    // while it is read) ends the text here instead of asking for ever.
    if (n <= 0) break;
    char* end = out.data();
    for (int64_t done = 0; done < n; done += kLineBytes)
      end = EncodeLine(in.data() + done, std::min(kLineBytes, n - done), Alphabet, pairs, Method,
                       end);
    TargetStream->WriteBuffer(out.data(), end - out.data());
  }
  if (Method == uuCode) {
    const char last[] = {Alphabet[0], '\r', '\n'};
    TargetStream->WriteBuffer(last, sizeof last);
  }
}
