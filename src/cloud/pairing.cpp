// The pairing record's file, the workstation name and the pairing exchange.
#include <system_error>

#include "cloud/cloud.hpp"
#include "cloud/shape.hpp"
#include "common/constants.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "common/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_WORKSTATION_NAME = "Workstation";

// Why a member cannot go into a header or be shown as it is, or nothing.
detail::Fault unsendable(std::string_view name, std::string_view value) {
  if (value.size() > MAX_PAIRING_TEXT_BYTES)
    return "`" + std::string(name) + "` is longer than " + std::to_string(MAX_PAIRING_TEXT_BYTES) + " bytes";
  if (has_control_character(value)) return "`" + std::string(name) + "` holds a control character";
  return std::nullopt;
}

std::optional<Pairing> read_pairing(const json& value, std::string* why = nullptr) {
  Pairing p;
  detail::Fault fault = detail::expect_object(value);
  if (!fault) fault = detail::read_string(value, "token", p.token);
  if (!fault) fault = detail::read_string(value, "workstation_id", p.workstation_id);
  if (fault) {
    if (why) *why = std::move(*fault);
    return std::nullopt;
  }
  return p;
}

}  // namespace

fs::path pairing_file(const fs::path& dir) { return dir / "pairing.json"; }

std::optional<Pairing> load_pairing() { return load_pairing(data_dir()); }

std::optional<Pairing> load_pairing(const fs::path& dir) {
  auto text = read_whole_file(pairing_file(dir), MAX_PAIRING_FILE_BYTES);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto parsed = read_json(*text);
  if (!parsed) return std::nullopt;
  return read_pairing(*parsed);
}

result<ok_t> save_pairing(const Pairing& p) { return save_pairing(data_dir(), p); }

result<ok_t> save_pairing(const fs::path& dir, const Pairing& p) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Assembled by hand: the file keeps "token" first whatever the JSON library's member order.
  const std::string text =
      "{\"token\":" + write_json(json(p.token)) + ",\"workstation_id\":" + write_json(json(p.workstation_id)) + "}";
  // Owner-only: the token is the workstation's credential.
  return replace_file_content(pairing_file(dir), text, true);
}

std::string workstation_name() {
  std::optional<std::string> name = env_setting("HOSTNAME");
  if (!name) {
    // Used exactly as written; on Windows it names a file at the root of the current drive.
    if (auto text = read_whole_file(fs::path("/etc/hostname")); text && is_valid_utf8(*text))
      name = std::string(trim_white_space(*text));
  }
  if (!name || name->empty()) return std::string(DEFAULT_WORKSTATION_NAME);
  return std::move(*name);
}

json pair_request_body(std::string_view code, std::string_view name) {
  std::string normalized(trim_white_space(code));
  for (char& c : normalized)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  json body = agent_identity();
  body["code"] = std::move(normalized);
  body["name"] = std::string(name);
  return body;
}

result<Pairing> pair_with_code(std::string_view code, const fs::path& dir, const MakeClient& clients) {
  const json body = pair_request_body(code, workstation_name());
  http::Request request;
  request.method = http::Method::post;
  request.url = server_url() + std::string(PAIR_PATH);
  request.json_body = write_json(body);
  auto exchange = clients(EXCHANGE_TIME_LIMIT);
  auto answer = exchange(request);
  if (!answer) return fail("pair failed: " + answer.error().text);

  auto parsed = detail::read_answer(answer.value());
  if (!parsed) return fail("bad pair response: " + parsed.error());
  std::string why;
  auto p = read_pairing(parsed.value(), &why);
  if (p) {
    // Saved, a record that could not be sent would leave the agent paired in name only.
    detail::Fault unfit = unsendable("token", p->token);
    if (!unfit) unfit = unsendable("workstation_id", p->workstation_id);
    if (unfit) {
      why = std::move(*unfit);
      p.reset();
    }
  }
  if (!p) return fail("bad pair response: Failed to read JSON: " + why);

  if (auto saved = save_pairing(dir, *p); !saved) return fail("could not save pairing: " + saved.error());
  return std::move(*p);
}

}  // namespace corvane
