// The message of the Exception an action throws, for tests that compare a
// failure's text.
#pragma once

#include "platform/Exceptions.h"

#include <functional>
#include <string>

// The message; "no failure" when the action throws none.
inline std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& error) {
    return error.Message();
  }
  return "no failure";
}
