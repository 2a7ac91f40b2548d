#pragma once
// The scheduler's IPP answers, read within bounds. libcups's own reader takes an answer of any size
// and any count of values, and keeps every string in a pool whose cost grows with the square of
// their count; a scheduler that talks on (an endless chunked answer, a million job-state-reasons)
// held a core and memory without end. This reader takes the message from a byte source that counts
// what it gives, keeps only the attributes the caller names, and refuses an attribute with more
// values than SCHEDULER_VALUES_LIMIT. Portable: it depends on no library.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane {

// The most bytes read of one answer of the scheduler: its answers to the agent's requests (a queue's
// jobs with five attributes each, every queue with five) take a few hundred bytes per job or queue.
inline constexpr std::size_t SCHEDULER_ANSWER_LIMIT_BYTES = 1024 * 1024;
// The most values taken from one attribute.
inline constexpr std::size_t SCHEDULER_VALUES_LIMIT = 256;

// IPP delimiter and value tags that the agent reads.
enum IppTag : std::uint8_t {
  IPP_TAG_OPERATION_GROUP = 0x01,
  IPP_TAG_JOB_GROUP = 0x02,
  IPP_TAG_END_OF_ATTRIBUTES = 0x03,
  IPP_TAG_PRINTER_GROUP = 0x04,
  IPP_TAG_INTEGER_VALUE = 0x21,
  IPP_TAG_BOOLEAN_VALUE = 0x22,
  IPP_TAG_ENUM_VALUE = 0x23,
  IPP_TAG_TEXT_WITH_LANGUAGE_VALUE = 0x35,
  IPP_TAG_NAME_WITH_LANGUAGE_VALUE = 0x36,
};

struct IppAttribute {
  std::string name;
  std::uint8_t tag = 0;             // the value tag of its first value
  std::vector<std::string> values;  // each value's bytes as they came

  // The value as a number (integer, enum), or 0 when it is not four bytes.
  std::int32_t integer(std::size_t i = 0) const;
  // The value as text; a text or name with a language gives its text alone.
  std::string text(std::size_t i = 0) const;
};

struct IppGroup {
  std::uint8_t tag = 0;
  std::vector<IppAttribute> attributes;
  const IppAttribute* find(std::string_view name) const;
};

struct IppMessage {
  std::uint16_t status = 0;
  std::vector<IppGroup> groups;
  // The first attribute of that name in the operation group.
  const IppAttribute* operation_attribute(std::string_view name) const;
};

// Where the answer's bytes come from: up to `size` bytes into `buffer`, 0 at the end of the answer,
// or why none could be read.
class IppSource {
 public:
  virtual ~IppSource() = default;
  virtual result<std::size_t> read_some(char* buffer, std::size_t size) = 0;
};

// Reads one IPP message, up to and including its end-of-attributes tag, keeping the attributes named
// in `keep` (and "status-message" and "job-id" of the operation group). Nothing after the end tag is
// read. At most `max_bytes` are taken from the source.
result<IppMessage> read_ipp_message(IppSource& source, std::initializer_list<std::string_view> keep,
                                    std::size_t max_bytes = SCHEDULER_ANSWER_LIMIT_BYTES,
                                    std::size_t max_values = SCHEDULER_VALUES_LIMIT);

// The text of an answer larger than `max_bytes`.
std::string answer_too_large(std::size_t max_bytes);

}  // namespace corvane
