#pragma once
// The one way into Boost.Asio/Beast: Boost 1.74's Asio needs <utility> first under g++ 12 in
// C++20 mode.
#include <utility>

#include <boost/asio.hpp>
