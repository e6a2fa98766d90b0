// TKVUUProcessor: turns the bytes of a source stream into MIME base64 or
// uuencoded text lines of 45 source bytes each, every line ending in CR LF.
// Both streams belong to the caller and must be set before EncodeStream.
#pragma once

#include "platform/Classes.h"
#include "platform/Streams.h"

#include <array>
#include <cstdint>

enum UUMethods : uint8_t { uuMime = 0, uuCode = 1 };

class TKVUUProcessor : public TComponent {
public:
  explicit TKVUUProcessor(TComponent* Owner);

  // Encodes SourceStream, from its first byte up to the size it has when the
  // encoding starts, onto TargetStream at its position; leaves TargetStream at
  // position 0.
  void EncodeStream();

  TNotifyEvent OnBeginEncode;
  TNotifyEvent OnEndEncode;
  // Kept with the settings; this component only encodes, so nothing fires them.
  TNotifyEvent OnBeginDecode;
  TNotifyEvent OnEndDecode;

  // The character of each 6-bit value under Method; loaded at every start.
  std::array<char, 64> Alphabet{};
  TStream* SourceStream = nullptr;
  TStream* TargetStream = nullptr;
  UUMethods Method = uuMime;

private:
  void LoadAlphabet();
  void EncodeLines(int64_t size);
};
