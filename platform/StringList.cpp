/*
 * Implements TStringList over a vector of lines, with CompareText as the one case-insensitive
 * order used by sorted adding, sorting and lookup; in sorted mode Add and Assign keep the vector
 * ordered, while Insert and Put place lines where they are told.
 */
#include "platform/StringList.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cctype>

int CompareText(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    // Compares bytes after lowering: "b" against "A" gives 1, and a prefix such as "ab" sorts
    // before "abc".
    if (ca != cb) return ca - cb;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void TStringList::CheckIndex(int index, int limit) const {
  if (index < 0 || index >= limit)
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::operator[](int index) const {
  CheckIndex(index, Count());
  return lines_[static_cast<std::size_t>(index)];
}

void TStringList::Put(int index, std::string line) {
  CheckIndex(index, Count());
  lines_[static_cast<std::size_t>(index)] = std::move(line);
}

int TStringList::Add(std::string line) {
  if (!sorted_) {
    lines_.push_back(std::move(line));
    return Count() - 1;
  }
  // upper_bound places the line after every line that compares equal, so in a list "a", "B" adding
  // "b" lands at index 2 and equal lines keep the order they were added in.
  auto at = std::upper_bound(
      lines_.begin(), lines_.end(), line,
      [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  const auto index = at - lines_.begin();
  lines_.insert(at, std::move(line));
  return static_cast<int>(index);
}

void TStringList::Assign(const TStringList& source) {
  if (!sorted_) {
    lines_ = source.lines_;
    return;
  }
  // Copying the source first keeps Assign working when the source is this list itself.
  std::vector<std::string> lines = source.lines_;
  lines_.clear();
  for (auto& line : lines)
    Add(std::move(line));
}

void TStringList::Insert(int index, std::string line) {
  // Count itself is a valid index here, which appends.
  CheckIndex(index, Count() + 1);
  lines_.insert(lines_.begin() + index, std::move(line));
}

void TStringList::Delete(int index) {
  CheckIndex(index, Count());
  lines_.erase(lines_.begin() + index);
}

std::string TStringList::Text() const {
  std::size_t size = 0;
  for (const auto& line : lines_)
    size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetSorted(bool sorted) {
  // stable_sort keeps equal lines in their order; switching sorted mode off leaves the lines as
  // they are.
  if (sorted && !sorted_)
    std::stable_sort(lines_.begin(), lines_.end(), [](const std::string& a, const std::string& b) {
      return CompareText(a, b) < 0;
    });
  sorted_ = sorted;
}

int TStringList::IndexOf(const std::string& line) const {
  // A linear search, in sorted mode too.
  for (int i = 0; i < Count(); ++i)
    if (CompareText(lines_[static_cast<std::size_t>(i)], line) == 0) return i;
  return -1;
}
