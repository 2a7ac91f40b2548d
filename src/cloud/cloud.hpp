#pragma once
// The link to the hosted service: where it is, the pairing record and the pairing exchange, the
// heartbeat with its two reports, and remote print commands with their result reports.
//
// Every exchange is blocking and makes a client of its own (the three of a heartbeat share one);
// nothing is kept between operations. The pairing record lives only in its file and is read afresh
// at every use. No exchange writes to the console.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "http_client/http_client.hpp"
#include "jobs/jobs.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// The service and its endpoints

inline constexpr std::string_view PAIR_PATH = "/api/agent/pair";
inline constexpr std::string_view HEARTBEAT_PATH = "/api/agent/heartbeat";
inline constexpr std::string_view PRINTERS_PATH = "/api/agent/printers";
inline constexpr std::string_view JOBS_PATH = "/api/agent/jobs";
inline constexpr std::string_view COMMANDS_PATH = "/api/agent/commands";
// "/api/agent/commands/" + id + "/result", the id exactly as the service sent it.
std::string command_result_path(std::string_view id);

inline constexpr std::chrono::seconds EXCHANGE_TIME_LIMIT{15};
inline constexpr std::chrono::seconds POLL_TIME_LIMIT{35};

// CORVANE_SERVER_URL unchanged (not trimmed; empty stays empty), else SERVICE_ORIGIN (the web application's own origin). Read at
// every call. A request URL is this text followed by the endpoint path, nothing inserted or removed.
std::string server_url();

// {"arch","os","version"} from the build constants.
json agent_identity();

// One exchange on one client. The real one is an http::Client; tests script the service.
using Exchange = std::function<result<http::Response, http::Error>(const http::Request&)>;
// Makes the client of one blocking operation, with a time limit for each of its exchanges.
using MakeClient = std::function<Exchange(std::chrono::milliseconds time_limit)>;
MakeClient real_clients();

// ---------------------------------------------------------------------------------------------
// Pairing

// The pairing record. The token is a secret: it is sent to the service and kept in the record's
// file, never shown, answered or written to the console.
struct Pairing {
  std::string token;
  std::string workstation_id;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// `dir`/pairing.json.
std::filesystem::path pairing_file(const std::filesystem::path& dir);

// A token or workstation identifier longer than this, or holding a control character, could never be
// sent in a header (or shown as it is): a pairing answer with one is refused. A record file larger
// than the other bound is unreadable, without reading it whole.
inline constexpr std::size_t MAX_PAIRING_TEXT_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_PAIRING_FILE_BYTES = 64 * 1024;

// The record in the data directory (or `dir`), or nothing when the file is missing, unreadable, larger
// than MAX_PAIRING_FILE_BYTES, not UTF-8, or not one JSON object with the two string members (each
// once). Creates nothing.
std::optional<Pairing> load_pairing();
std::optional<Pairing> load_pairing(const std::filesystem::path& dir);

// Writes {"token","workstation_id"} compact, readable by the current user only. The new record goes
// to a temporary file in the same folder that is renamed over the old one, so a reader sees the old
// record or the new one, never part of either; a failed save leaves the old record as it was and no
// temporary file behind. Gives the system's description of the first failure.
result<ok_t> save_pairing(const Pairing& p);
result<ok_t> save_pairing(const std::filesystem::path& dir, const Pairing& p);

// HOSTNAME unchanged when set; else /etc/hostname trimmed; "Workstation" when that leaves nothing.
std::string workstation_name();

// The pairing request's body: {"arch","code","name","os","version"}, the code trimmed and upper-cased.
json pair_request_body(std::string_view code, std::string_view name);

// The pairing exchange and the save. Errors: "pair failed: " + the client's text, "bad pair
// response: " + the reading error (a token or identifier that could not be sent included), "could not
// save pairing: " + the system's description. The old record is touched only by a successful save.
// Blocking.
result<Pairing> pair_with_code(std::string_view code);
result<Pairing> pair_with_code(std::string_view code, const std::filesystem::path& dir, const MakeClient& clients);

// ---------------------------------------------------------------------------------------------
// Heartbeat and reports

inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{45};

// The three exchanges of one heartbeat on one client: the identity, {"printers": printers} and
// {"events": events}. Every outcome is dropped. Blocking.
void post_reports(const Pairing& p, const json& printers, const json& events, const MakeClient& clients);

// ---------------------------------------------------------------------------------------------
// Remote commands

inline constexpr std::chrono::seconds UNPAIRED_WAIT{15};
inline constexpr std::chrono::seconds FAILED_POLL_PAUSE{3};
// A poll that comes back sooner than this with no command (an empty list, an unreadable answer) is
// followed by the next one only when this much time has passed since it started: a service or proxy
// that answers every poll at once is asked once a second, not as fast as the loop can go. Long polls
// that the service holds are not slowed.
inline constexpr std::chrono::seconds QUIET_POLL_SPACING{1};

struct Command {
  std::string id;
  std::string printer;
  std::string format = "document";
  std::string data_base64;
  std::uint32_t copies = 1;
  std::uint32_t dpi = 0;    // as a local request's, for documents on label printers
  std::string language{};
};

// A poll's answer {"commands":[...]} read as a whole: any unfit command makes all of it unreadable.
// The error is the reader's message.
result<std::vector<Command>> read_commands(const json& body);

// The poll. A failed exchange gives its error text (the caller pauses before the next poll); an
// unreadable answer gives no commands. Blocking.
result<std::vector<Command>> fetch_commands(const Pairing& p, const MakeClient& clients);

// The job identifier of a printed command, or the error text.
using CommandResult = result<std::string>;

// {"agent_job_id": id, "status": "done"} or {"error": text, "status": "failed"}.
json result_report_body(const CommandResult& outcome);

// POSTs the result report; its outcome is dropped. Blocking.
void report_result(const Pairing& p, std::string_view id, const CommandResult& outcome, const MakeClient& clients);

// ---------------------------------------------------------------------------------------------
// The loops and the steps the agent runs on its runtime

// What the link needs from the rest of the agent. src/main supplies the real parts; tests their own.
struct CloudLink {
  std::function<std::optional<Pairing>()> load_pairing;
  // The printer report's array; [] when the query fails.
  std::function<boost::asio::awaitable<json>()> printers;
  // The job report's array, newest first.
  std::function<json()> jobs;
  // Prints and records; gives the job identifier or the error text.
  std::function<boost::asio::awaitable<result<std::string>>(PrintJob)> submit_print;
  MakeClient clients;
};

// One heartbeat with the given record: the printer query, the job list, then post_reports on the
// blocking pool. Never fails.
boost::asio::awaitable<void> send_heartbeat(Pairing p, CloudLink link);

// Heartbeats started by pairings, each as a task of its own: at most one runs at a time and at most
// one waits, the newest, since a later pairing replaces the record of the waiting one. A client that
// pairs again and again thus holds at most one exchange with the service. Thread-safe; the heartbeats
// keep what they need alive.
class PairingHeartbeats {
 public:
  explicit PairingHeartbeats(CloudLink link);
  // Starts a heartbeat with `p` on `ex`, or leaves it waiting for the one under way.
  void start(const boost::asio::any_io_executor& ex, Pairing p);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Prints one command through submit_print (format "raw" in any case gives a RAW job, anything else a
// document) and reports its outcome; finishes after the report.
boost::asio::awaitable<void> run_command(Command cmd, Pairing p, CloudLink link);

// Ticks every `period` from the loop's start, the first consumed; a tick that fell due during a
// heartbeat is delivered at once. Each tick re-reads the record; unpaired, nothing runs. Never returns.
boost::asio::awaitable<void> heartbeat_loop(CloudLink link, std::chrono::milliseconds period = HEARTBEAT_PERIOD);

// Polls while paired, running each batch's commands one after another; waits `unpaired_wait` on a
// timer between checks while unpaired, and after a quick poll without commands until
// `quiet_poll_spacing` has passed since it started. Keeps nothing from one poll to the next. Never
// returns.
boost::asio::awaitable<void> command_loop(CloudLink link, std::chrono::milliseconds unpaired_wait = UNPAIRED_WAIT,
                                          std::chrono::milliseconds failed_poll_pause = FAILED_POLL_PAUSE,
                                          std::chrono::milliseconds quiet_poll_spacing = QUIET_POLL_SPACING);

}  // namespace corvane
