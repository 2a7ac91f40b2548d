#pragma once
// Hooks into the job watcher for tests, kept out of its interface: nothing in the shipped agent
// calls them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "main/job_watcher.hpp"

namespace corvane {

// run_job_watcher with a follow limit of the test's own.
boost::asio::awaitable<void> run_job_watcher(std::shared_ptr<QueueQuery> queues,
                                             std::chrono::steady_clock::duration follow_limit);

}  // namespace corvane
