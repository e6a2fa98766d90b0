// An ordered list of 8-bit texts with an optional sorted mode.
#pragma once

#include "platform/Classes.h"

#include <string>
#include <vector>

class TStringList : public TPersistent {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : lines_(lines) {}
  // A copy has the lines and the sorted mode of its source.
  TStringList(const TStringList&) = default;
  // Assigning copies the lines only; a sorted list keeps them sorted.
  TStringList& operator=(const TStringList& source) {
    if (this != &source) Assign(source);
    return *this;
  }

  int Count() const noexcept { return static_cast<int>(lines_.size()); }
  bool Empty() const noexcept { return lines_.empty(); }

  // Read and replace by index; a missing index raises EListError
  // "List index out of bounds (%d)".
  const std::string& operator[](int index) const;
  const std::string& Strings(int index) const { return (*this)[index]; }
  void Put(int index, std::string line);

  // Appends, or inserts at its sorted place in sorted mode; returns the index.
  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() noexcept { lines_.clear(); }
  // Replaces the lines by those of another list; the sorted mode stays this list's own.
  void Assign(const TStringList& source);

  // Every line followed by CR LF.
  std::string Text() const;

  bool Sorted() const noexcept { return sorted_; }
  // Switching sorted mode on sorts the lines (case-insensitively).
  void SetSorted(bool sorted);

  // Index of the first line equal to the text, compared case-insensitively; -1 when none.
  int IndexOf(const std::string& line) const;

  std::vector<std::string>::const_iterator begin() const noexcept { return lines_.begin(); }
  std::vector<std::string>::const_iterator end() const noexcept { return lines_.end(); }

  friend bool operator==(const TStringList& a, const TStringList& b) {
    return a.lines_ == b.lines_;
  }

private:
  void CheckIndex(int index, int limit) const;

  std::vector<std::string> lines_;
  bool sorted_ = false;
};

// Case-insensitive comparison of two texts under the C library's locale:
// negative, zero or positive.
int CompareText(const std::string& a, const std::string& b);
