// Fuzz target: IndexOfHeader and SetHeader. The input is a list of
// operations, one per line: "A" adds a raw line, "S" sets the header named
// before the first "=" to the text after it, "I" looks a name up. An
// unsorted list is checked against a plain model after every operation; in a
// sorted list (first byte odd) every index found must name a matching header.
#include "smtp/KVExtstr.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The bisection of a sorted list gives a line without ":" an empty name part.
bool NamesHeader(const std::string& line, const std::string& name, bool sorted = false) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return sorted && name.empty();
  return SameName(line.substr(0, colon), name);
}

int ModelIndex(const std::vector<std::string>& model, const std::string& name) {
  for (std::size_t i = 0; i < model.size(); ++i)
    if (NamesHeader(model[i], name)) return static_cast<int>(i);
  return -1;
}

void ModelSet(std::vector<std::string>& model, const std::string& name, const std::string& value) {
  int index = ModelIndex(model, name);
  if (value.empty()) {
    if (index != -1) model.erase(model.begin() + index);
    return;
  }
  if (index == -1) {
    model.emplace_back();
    index = static_cast<int>(model.size()) - 1;
  }
  model[static_cast<std::size_t>(index)] = name + ": " + value;
}

std::vector<std::string> Lines(const TExStringList& list) {
  return {list.begin(), list.end()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sorted = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  TExStringList list;
  list.SetSorted(sorted);
  std::vector<std::string> model;

  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string op = input.substr(at, end - at);
    at = end + 1;
    if (op.empty()) continue;
    const std::string rest = op.substr(1);
    const auto equals = rest.find('=');
    const std::string name = rest.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : rest.substr(equals + 1);
    switch (op[0]) {
    case 'A':
      list.Add(rest);
      model.push_back(rest);
      break;
    case 'S':
      list.SetHeader(name, value);
      ModelSet(model, name, value);
      break;
    default: {
      const int index = list.IndexOfHeader(rest);
      FuzzCheck(index >= -1 && index < list.Count(), "IndexOfHeader gives -1 or an index");
      if (index >= 0)
        FuzzCheck(NamesHeader(list[index], rest, sorted), "the line found names the header");
      if (!sorted) FuzzCheck(index == ModelIndex(model, rest), "the first matching line is found");
      break;
    }
    }
    if (!sorted) FuzzCheck(Lines(list) == model, "the list is what the model says");
  }
  return 0;
}
