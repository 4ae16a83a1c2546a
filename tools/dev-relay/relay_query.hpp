#pragma once
// The query of a request target ("/ws/viewer?code=123456&operator=L%C3%A9a"), decoded.
#include <map>
#include <string>
#include <string_view>

namespace vazodizovo::dev {

// Names and values percent-decoded ("+" is a space); a name without "=" has an empty value, and
// a repeated name keeps its last value.
std::map<std::string, std::string> parseQuery(std::string_view target);

}  // namespace vazodizovo::dev
