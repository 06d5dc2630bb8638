#pragma once

#include <filesystem>
#include <string_view>

namespace torvik::test {

/// The label by which the README's lines name the token.
constexpr std::string_view kSoftHsmLabel = "Demo";

/// Gives SoftHSM a token folder in the sandbox, for this process and its children, and initialises
/// one token there with kSoftHsmLabel, kUserPin and kSoPin. SoftHSM lists a blank token behind it.
/// The result is the library's path; this process has not loaded it.
std::filesystem::path setUpSoftHsm();

} // namespace torvik::test
