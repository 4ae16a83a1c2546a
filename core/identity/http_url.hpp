#pragma once
// The enrolment endpoints' URLs, taken apart by the one URL parser.
#include "core/support/url.hpp"

namespace vazodizovo {

using HttpUrl = Url;

}  // namespace vazodizovo
