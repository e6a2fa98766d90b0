// TExStringList: a string list of header lines ("Name: value") that finds and
// sets a header by name. The name part of a line is the text before its first
// ":", taken as it stands (not trimmed).
#pragma once

#include "platform/StringList.h"

#include <cstdint>
#include <string>

class TExStringList : public TStringList {
public:
  using TStringList::TStringList;

  // Index of the line whose name part equals Name, compared
  // case-insensitively; -1 when none does. A sorted list is bisected.
  int32_t IndexOfHeader(const std::string& Name) const;
  // Sets the header to "Name: Value", in place when it exists, appended when
  // not; an empty Value removes the header.
  void SetHeader(const std::string& Name, const std::string& Value);
};
