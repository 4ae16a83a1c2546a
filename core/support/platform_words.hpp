#pragma once
// The product's fixed texts are written for a Mac. A build for another system says the same
// things in that system's words, from one table: the machine is "votre ordinateur" (and "cet
// ordinateur", also in the labels that terminal drivers find choices by), the system
// "Linux", and a sentence that sends the person to macOS settings says what is true here
// instead. A macOS build shows every text exactly as written.
#include <string>

namespace vazodizovo::PlatformWords {

enum class Platform { macOS, linuxX11 };

#if defined(__APPLE__)
inline constexpr Platform kBuild = Platform::macOS;
#else
inline constexpr Platform kBuild = Platform::linuxX11;
#endif

// The text in the platform's words.
std::string adapt(std::string text, Platform platform = kBuild);

}  // namespace vazodizovo::PlatformWords
