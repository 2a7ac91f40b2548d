#pragma once
// Runs one awaitable to completion on a private io_context, for tests of asynchronous operations.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>

template <class T>
T block_on(boost::asio::awaitable<T> task) {
  // co_spawn needs a default-constructible result; result<T> is not, so it travels in an optional.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, wrapped(std::move(task)), boost::asio::use_future);
  ctx.run();
  return std::move(*fut.get());
}
