#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <cstdint>
#include <string>
#include <string_view>

// A whole number as users write it: optional sign, blanks around, ASCII or full-width digits,
// single underscores between digits. Values beyond 64 bits are an error, never wrapped.
// The error is a short Japanese reason, at no place of its own.
Expected<std::int64_t, Failure> parseWholeNumber(std::string_view text);
