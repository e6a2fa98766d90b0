#include "smtp/KVExtstr.h"

namespace {

// The text before the first ":"; the whole line when there is none.
std::string NamePart(const std::string& line) {
  return line.substr(0, line.find(':'));
}

} // namespace

int32_t TExStringList::IndexOfHeader(const std::string& Name) const {
  if (!Sorted()) {
    for (int32_t i = 0; i < Count(); ++i) {
      const std::string& line = (*this)[i];
      if (line.find(':') != std::string::npos && CompareText(NamePart(line), Name) == 0) return i;
    }
    return -1;
  }
  int32_t low = 0;
  int32_t high = Count() - 1;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    const std::string& line = (*this)[middle];
    // In the bisection a line without ":" has an empty name part.
    const std::string name = line.find(':') == std::string::npos ? std::string() : NamePart(line);
    const int order = CompareText(name, Name);
    if (order == 0) return middle;
    if (order < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return -1;
}

void TExStringList::SetHeader(const std::string& Name, const std::string& Value) {
  int32_t index = IndexOfHeader(Name);
  if (Value.empty()) {
    if (index != -1) Delete(index);
    return;
  }
  if (index == -1) index = Add(std::string());
  Put(index, Name + ": " + Value);
}
