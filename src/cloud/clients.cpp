// The real clients, kept apart so that tests scripting the service link without them.
#include <memory>

#include "cloud/cloud.hpp"
#include "common/files.hpp"

namespace corvane {

MakeClient real_clients() {
  return [](std::chrono::milliseconds time_limit) -> Exchange {
    auto client = std::make_shared<http::Client>(time_limit);
    return [client](const http::Request& request) { return client->exchange(request); };
  };
}

result<Pairing> pair_with_code(std::string_view code) { return pair_with_code(code, data_dir(), real_clients()); }

}  // namespace corvane
