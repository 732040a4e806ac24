#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor {

// The completion token for an awaited operation whose error is a value to look at, not an
// exception: the operation gives back a tuple of its error and results.
inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace velkor
