#pragma once

#include <cstddef>
#include <cstdint>

namespace torvik::test {

/// Puts every flat query to the bytes. Outputs get exactly the room that the query asked for, so
/// that a sanitizer sees any overrun; the process aborts when that room turns out to be wrong.
void askEveryQuery(const std::uint8_t* der, std::size_t length);

} // namespace torvik::test
