// Reading a print request body and building the job from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/jobs.hpp"
#include "jobs/jobs_test_hooks.hpp"

namespace corvane {
namespace {

// Builds standard padded Base64 so tests can make long payloads without writing them out. Each
// pass packs up to three bytes into a 24-bit value and emits four symbols. For "ABC" the bits are
// 0x414243, which split into 16, 20, 9 and 3 and give "QUJD".
std::string encode_base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte comes before the shift so that a byte of 0x80 or more cannot
    // sign-extend into the upper bits of the group.
    std::uint32_t bits = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) bits |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) bits |= static_cast<std::uint8_t>(bytes[i + 2]);
    // Each symbol takes six bits from the top of the group; the shift binds tighter than the mask,
    // so these read as (bits >> 18) & 63 and (bits >> 12) & 63.
    text += ALPHABET[bits >> 18 & 63];
    text += ALPHABET[bits >> 12 & 63];
    // With no second byte, the last two symbols are '='; with no third byte, only the last one is.
    // A lone "A" (0x41) gives 0x410000, which splits into 16 and 16 and yields "QQ==".
    text += i + 1 < bytes.size() ? ALPHABET[bits >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? ALPHABET[bits & 63] : '=';
  }
  return text;
}

// Reads a body the way the print endpoint does: strict JSON first, then the request's members.
result<PrintRequest> read_body(std::string_view text) {
  // Only a failure of the JSON reader gets the "not readable as JSON: " prefix. A refusal from
  // read_print_request is passed on as its own text, which is why the Refused cases expect bare
  // messages such as "missing field `printer`".
  auto body = read_json(text);
  if (!body) return fail("not readable as JSON: " + body.error().message);
  return read_print_request(*body);
}

// "RAW" normalises to "raw" and "Xlha" decodes to "^XZ". The job is put together by hand from the
// request, the decoded bytes and the normalised format, in the field order printer, format, data,
// copies.
TEST(PrintRequestRead, LabelRequestBecomesRawJob) {
  const auto request =
      read_body(R"({"printer":"Zebra ZD420","format":"RAW","data_base64":"Xlha","copies":2})");
  ASSERT_TRUE(request.ok()) << request.error();
  // read_print_request keeps data_base64 and format as sent, so decoding and normalising are
  // separate steps that the caller must run before it has a job.
  const auto data = decode_base64(request->data_base64);
  const auto format = normalize_format(request->format);
  ASSERT_TRUE(data.ok()) << data.error();
  ASSERT_TRUE(format.ok()) << format.error();
  const PrintJob job{request->printer, *format, *data, request->copies};
  EXPECT_EQ(job.printer, "Zebra ZD420");
  EXPECT_EQ(job.format, "raw");
  EXPECT_EQ(job.data, "^XZ");
  EXPECT_EQ(job.copies, 2U);
}

// A missing format is stored as "document" and a missing copies as 1. Member order in the body
// does not matter.
TEST(PrintRequestRead, AbsentFormatAndCopiesTakeTheirDefaults) {
  const auto request = read_body(R"({"data_base64":"Xlha","printer":"P"})");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->format, "document");
  EXPECT_EQ(request->copies, 1U);
  // Valid RAW data does not make it a raw job.
  EXPECT_EQ(normalize_format(request->format).value(), "document");
}

// Holds one body and the values the request must hold after reading. copies is unsigned 32-bit, so
// the largest case, 4294967295, fits exactly.
struct Accepted {
  const char* body;
  std::string printer;
  std::string format;
  std::string data_base64;
  std::uint32_t copies;
};

class PrintRequestAccepts : public testing::TestWithParam<Accepted> {};

// Each member is compared separately, so a failure names the one field that differs.
TEST_P(PrintRequestAccepts, KeepsValuesAsSent) {
  const auto& c = GetParam();
  const auto request = read_body(c.body);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->printer, c.printer);
  EXPECT_EQ(request->format, c.format);
  EXPECT_EQ(request->data_base64, c.data_base64);
  EXPECT_EQ(request->copies, c.copies);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PrintRequestAccepts,
    testing::Values(
        // Any order, unknown members ignored whatever their type, names untrimmed.
        Accepted{R"({"copies":0,"extra":{"x":[null]},"data_base64":"","printer":" Zebra  "})", " Zebra  ",
                 "document", "", 0},
        Accepted{R"({"printer":"","data_base64":"QUJD","format":"","copies":4294967295})", "", "", "QUJD",
                 4294967295U},
        Accepted{R"({"printer":"P","data_base64":"Q","format":"zpl","copies":-0})", "P", "zpl", "Q", 0},
        Accepted{R"( {"printer":"\u00c9tiquettes","data_base64":"x","copies":7} )", "\xC3\x89tiquettes", "document",
                 "x", 7}));

// Pairs a body with the exact refusal text that read_body must give.
struct Refused {
  const char* body;
  const char* message;
};

// Prints the raw body so that a failing parameter shows the input that caused it.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.body; }

class PrintRequestRefuses : public testing::TestWithParam<Refused> {};

// Checks only the refusal text. The reader's error kind is not visible through read_body.
TEST_P(PrintRequestRefuses, WithDataError) {
  const auto request = read_body(GetParam().body);
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error(), GetParam().message);
}

// Member names are matched case-sensitively, so "Printer" and "data" count as absent. When both
// required members are missing, printer is reported first, as "{}" shows.
INSTANTIATE_TEST_SUITE_P(
    Missing, PrintRequestRefuses,
    testing::Values(Refused{"{}", "missing field `printer`"},
                    Refused{R"({"data_base64":"QUJD"})", "missing field `printer`"},
                    Refused{R"({"printer":"P"})", "missing field `data_base64`"},
                    Refused{R"({"Printer":"P","data_base64":"QUJD"})", "missing field `printer`"},
                    Refused{R"({"printer":"P","data":"QUJD"})", "missing field `data_base64`"}));

// Spells out the range for copies as it appears inside error messages; LongWrongStringIsNotQuoted
// reuses it.
constexpr const char* U32 = "an integer from 0 to 4294967295";

// Messages name the JSON type that was found. Integers are shown in backticks, short strings in
// escaped quotes, and arrays, objects and null by type alone.
INSTANTIATE_TEST_SUITE_P(
    Mistyped, PrintRequestRefuses,
    testing::Values(
        Refused{R"({"printer":null,"data_base64":"QUJD"})", "invalid type: null, expected a string for field `printer`"},
        Refused{R"({"printer":5,"data_base64":"QUJD"})", "invalid type: integer `5`, expected a string for field `printer`"},
        Refused{R"({"printer":"P","data_base64":null})", "invalid type: null, expected a string for field `data_base64`"},
        Refused{R"({"printer":"P","data_base64":["QUJD"]})",
                "invalid type: array, expected a string for field `data_base64`"},
        Refused{R"({"printer":"P","data_base64":"","format":null})",
                "invalid type: null, expected a string for field `format`"},
        Refused{R"({"printer":"P","data_base64":"","format":{}})",
                "invalid type: object, expected a string for field `format`"},
        // A mistyped member is reported before a missing one.
        Refused{R"({"copies":"1"})", "invalid type: string \"1\", expected an integer from 0 to 4294967295 for field `copies`"}));

// `copies` is an unsigned 32-bit JSON integer and nothing else.
INSTANTIATE_TEST_SUITE_P(
    Copies, PrintRequestRefuses,
    testing::Values(
        Refused{R"({"printer":"P","data_base64":"","copies":null})",
                "invalid type: null, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":"2"})",
                "invalid type: string \"2\", expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":1.5})",
                "invalid type: floating point `1.5`, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":1.0})",
                "invalid type: floating point `1.0`, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":2e0})",
                "invalid type: floating point `2.0`, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":true})",
                "invalid type: boolean `true`, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":[1]})",
                "invalid type: array, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":-1})",
                "invalid value: integer `-1`, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":4294967296})",
                "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 for field `copies`"},
        Refused{R"({"printer":"P","data_base64":"","copies":18446744073709551616})",
                "invalid type: floating point `1.8446744073709552e+19`, expected an integer from 0 to 4294967295 for "
                "field `copies`"}));

// The top level must be an object. A string that merely holds "{}" is refused like any other
// string, and the message drops the field part because no member is involved.
INSTANTIATE_TEST_SUITE_P(NotAnObject, PrintRequestRefuses,
                         testing::Values(Refused{"[]", "invalid type: array, expected an object"},
                                         Refused{"null", "invalid type: null, expected an object"},
                                         Refused{R"("{}")", "invalid type: string \"{}\", expected an object"},
                                         Refused{"3", "invalid type: integer `3`, expected an object"}));

// A 5000-character string is named only by its type, while the short "1" and "2" cases quote their
// value. The length at which quoting stops is not tested here.
TEST(PrintRequestRead, LongWrongStringIsNotQuoted) {
  const std::string body = R"({"printer":"P","data_base64":"","copies":")" + std::string(5000, 'Q') + "\"}";
  const auto request = read_body(body);
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error(), std::string("invalid type: string, expected ") + U32 + " for field `copies`");
}

// A repeated member is refused by read_json itself, before read_print_request runs, and as a data
// error rather than a syntax error. The second body shows this holds whether the repeats are
// adjacent or apart.
TEST(PrintRequestRead, MemberTwiceIsRefusedByTheReaderAsData) {
  for (const char* body : {R"({"printer":"P","data_base64":"","copies":1,"copies":2})",
                           R"({"copies":1,"printer":"P","copies":1,"data_base64":""})"}) {
    const auto parsed = read_json(body);
    ASSERT_FALSE(parsed.ok()) << body;
    EXPECT_EQ(parsed.error().kind, JsonError::Kind::data);
    EXPECT_EQ(parsed.error().message, "duplicate field `copies`");
  }
}


// The body read straight into the request gives what the tree gives, error kind and text included;
// a syntax error anywhere in the body wins over a fault of a member, as it does when the whole tree is
// read first.
TEST(PrintRequestParse, AgreesWithTheTree) {
  // Gives a 100-character string for copies, so both readers are compared near the point where
  // they may stop quoting the value.
  const std::string long_text(100, 'Q');
  // Covers valid bodies, mistyped and missing members, syntax after a member fault, duplicates in
  // nested objects, an embedded NUL, a leading BOM, nesting at JSON_MAX_DEPTH both at the top and
  // inside a member, and an empty body. The NUL body is built with an explicit length of 20, so
  // the NUL and "junk" are part of the text: 15 bytes of object, one NUL, then four letters.
  const std::string bodies[] = {
      R"({"printer":"Zebra","format":"RAW","data_base64":"Xlha","copies":2})",
      R"({"copies":0,"extra":{"x":[null,{"printer":5}]},"data_base64":"","printer":" Zebra  "})",
      R"({"printer":"P","data_base64":"Q","format":"zpl","copies":-0})",
      R"({"printer":{"a":[1,2]},"data_base64":[[]]})",
      R"({"printer":"P","data_base64":"","copies":1.0})",
      R"({"printer":"P","data_base64":"","copies":18446744073709551616})",
      R"({"printer":"P","data_base64":"","copies":4294967296})",
      R"({"printer":"P","data_base64":"","copies":")" + long_text + R"("})",
      R"({"format":null})",
      R"({"copies":"1"})",
      R"("{}")",
      "[[],[],[]]",
      "3",
      "null",
      // Syntax after a member's fault, and a member given twice, in a nested object too.
      R"({"printer":5,"data_base64":)",
      R"({"printer":5} x)",
      R"({"printer":"P","data_base64":"","copies":1,"copies":2})",
      R"({"extra":{"k":1,"k":2},"printer":5})",
      std::string("{\"printer\":\"P\"}\0junk", 20),
      "\xEF\xBB\xBF{}",
      std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']'),
      R"({"x":)" + std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']') + "}",
      "",
      // The usual request's shape at its edges: read without the tree when plainly valid, by the
      // strict reader otherwise, with the same outcome either way.
      " \t\r\n{ \"printer\" : \"P\" ,\n\"data_base64\":\"QUJD\", \"copies\" : 4294967295 } \n",
      R"({"printer":"\\\\srv\\Zebra \"A\" \/ \b\f\n\r\t","data_base64":""})",
      R"({"printer":"\u0041","data_base64":""})",
      R"({"printer":"\x","data_base64":""})",
      R"({"printer":"Étiquettes","data_base64":""})",
      "{\"printer\":\"a\x7F\",\"data_base64\":\"\"}",
      "{\"printer\":\"a\tb\",\"data_base64\":\"\"}",
      "{\"printer\":\"P\",\"data_base64\":\"QU\x01JD\"}",
      R"({"printer":"P","data_base64":"QU\"JD"})",
      R"({"printer":"P","data_base64":"QU\/JD"})",
      R"({"printer":"P","data_base64":"","copies":0})",
      R"({"printer":"P","data_base64":"","copies":01})",
      R"({"printer":"P","data_base64":"","copies":1e0})",
      R"({"printer":"P","data_base64":"","copies":12345678901})",
      R"({"printer":"P","data_base64":"","copies":-1})",
      R"({"printer":"P","data_base64":"","copies":true})",
      R"({"printer":"P","data_base64":"","format":"raw","format":"raw"})",
      R"({"printer":"P","printer":"P","data_base64":""})",
      R"({"printer":"P","data_base64":"",})",
      R"({"printer":"P","data_base64":""}})",
      R"({"printer":"P","data_base64":""} {})",
      R"({"printer":"P","data_base64":"","a_member_named_at_length":1})",
      R"({"printer":"P"})",
      R"({"data_base64":"QUJD"})",
      R"({"printer":"P","data_base64":"QUJD")",
      "{}",
  };
  // When the tree cannot be read, the direct reading must fail with the same kind and message,
  // even where it could have stopped earlier at a member fault. Otherwise it must agree with
  // read_print_request, field by field or by refusal text.
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    const auto direct = parse_print_request(body);
    const auto tree = read_json(body);
    if (!tree) {
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(direct.error().kind, tree.error().kind);
      EXPECT_EQ(direct.error().message, tree.error().message);
      continue;
    }
    const auto via_tree = read_print_request(*tree);
    ASSERT_EQ(direct.ok(), via_tree.ok());
    if (!direct.ok()) {
      // Member faults found by the direct reading count as data errors, matching the kind that
      // read_json gives duplicates.
      EXPECT_EQ(direct.error().kind, JsonError::Kind::data);
      EXPECT_EQ(direct.error().message, via_tree.error());
      continue;
    }
    EXPECT_EQ(direct->printer, via_tree->printer);
    EXPECT_EQ(direct->format, via_tree->format);
    EXPECT_EQ(direct->data_base64, via_tree->data_base64);
    EXPECT_EQ(direct->copies, via_tree->copies);
  }
}

// What the direct reading and the tree give for `body`, as one comparable text.
std::string direct_reading(std::string_view body) {
  // Flattens a result into one string, with the error kind as its integer value, so a single
  // EXPECT_EQ shows the whole difference between the two readings.
  const auto direct = parse_print_request(body);
  if (!direct) return "error " + std::to_string(static_cast<int>(direct.error().kind)) + " " + direct.error().message;
  return direct->printer + "|" + direct->format + "|" + direct->data_base64 + "|" + std::to_string(direct->copies);
}

// A refusal from read_print_request has no kind of its own. It is labelled as a data error, which
// is the kind the direct reading must report for the same fault.
std::string tree_reading(std::string_view body) {
  const auto tree = read_json(body);
  if (!tree) return "error " + std::to_string(static_cast<int>(tree.error().kind)) + " " + tree.error().message;
  const auto request = read_print_request(*tree);
  if (!request) return "error " + std::to_string(static_cast<int>(JsonError::Kind::data)) + " " + request.error();
  return request->printer + "|" + request->format + "|" + request->data_base64 + "|" + std::to_string(request->copies);
}

// Bodies with long Base64 text, which the direct reading takes from the body without copying it.
std::vector<std::string> long_text_bodies() {
  // Byte i is i*7 modulo 256. Because 7 is odd, every run of 256 bytes holds each byte value once,
  // so the 4000-character text contains '+' and '/'. Since 3000 is divisible by 3, it has no
  // padding.
  std::string payload;
  for (int i = 0; i < 3000; ++i) payload += static_cast<char>(i * 7);
  const std::string b64 = encode_base64(payload);
  std::string escaped_slashes;  // as writers that escape '/' send it
  // The JSON escape "\/" reads back as '/', so this body only agrees with the tree if the direct
  // reader unescapes the text instead of taking it straight from the body.
  for (char c : b64) escaped_slashes += c == '/' ? std::string("\\/") : std::string(1, c);
  // data_base64 appears first, last, escaped, repeated, as a non-string, under a wrong name,
  // inside arrays and nested objects, and in bodies that are not objects. The last five bodies put
  // a syntax or data fault after the long text.
  return {
      R"({"printer":"P","format":"raw","data_base64":")" + b64 + R"(","copies":3})",
      R"({"data_base64":")" + b64 + R"(","printer":"P"})",
      R"({"data_base64" : ")" + escaped_slashes + R"(","printer":"P"})",
      R"({"printer":")" + b64 + R"(","format":")" + b64 + R"(","data_base64":")" + b64 + R"("})",
      R"({"printer":"P","data_base64":")" + b64 + R"(","extra":[")" + b64 + R"("],"x":{"data_base64":")" + b64 +
          R"("}})",
      R"({"printer":"P","data":")" + b64 + R"("})",
      R"({"printer":"P","data_base64":"","copies":")" + b64 + R"("})",
      R"({"printer":"P","data_base64":[")" + b64 + R"("]})",
      R"([{"printer":"P","data_base64":")" + b64 + R"("}])",
      "\"" + b64 + "\"",
      // Syntax and data errors after the payload, whose positions count every byte of it.
      R"({"printer":"P","data_base64":")" + b64 + R"(",
 "copies":1 x})",
      R"({"printer":"P","data_base64":")" + b64 + R"(" "format":"raw"})",
      R"({"printer":"P","data_base64":")" + b64 + R"(","data_base64":")" + b64 + R"("})",
      R"({"printer":"P","data_base64":")" + b64 + R"(","copies":1)",
      R"({"printer":"P","data_base64":")" + b64,
  };
}

// The two readings are compared as whole strings, so the error kind and message of each failing
// body must match too.
TEST(PrintRequestParse, LongTextAgreesWithTheTree) {
  for (const auto& body : long_text_bodies()) {
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_EQ(direct_reading(body), tree_reading(body));
  }
}

// read_print_job gives what the endpoint's steps one after another give: the request, then the
// payload, then the format, with the payload's bytes exact.
TEST(PrintJobRead, AgreesWithTheStepsOneByOne) {
  // Builds 300000 bytes, which encode to 400000 characters with no padding, since 300000 is
  // divisible by 3.
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>(i % 256);
  const std::string b64 = encode_base64(payload);
  std::vector<std::string> bodies = long_text_bodies();
  // The first 3000 characters form whole groups, so each tail starts a new group. Each tail makes
  // the text invalid in a different way: a stray '=', one symbol left over, missing padding,
  // misplaced padding, or nonzero unused bits in "AC==".
  for (const std::string& tail : {std::string("=="), std::string("A"), std::string("AB"), std::string("A==="),
                                  std::string("AB=A"), std::string("AC==")}) {
    bodies.push_back(R"({"printer":"P","format":"raw","data_base64":")" + b64.substr(0, 3000) + tail + R"("})");
  }
  // The same faults at the end of a long text, and one symbol wrong near its end.
  for (const std::string& tail : {std::string("=="), std::string("A"), std::string("AB"), std::string("A==="),
                                  std::string("AB=A"), std::string("AC==")}) {
    bodies.push_back(R"({"printer":"P","format":"raw","data_base64":")" + b64 + tail + R"("})");
  }
  // Swaps the symbol at offset 399950 for '!', which is not in the alphabet, and keeps the length
  // at 400000. A fault late in a long text must still be found.
  bodies.push_back(R"({"printer":"P","format":"raw","data_base64":")" + b64.substr(0, 399950) + "!" +
                   b64.substr(399951) + R"("})");
  bodies.push_back(R"({"printer":"P","format":"raw","data_base64":")" + b64 + R"(","copies":2})");
  bodies.push_back(R"({"printer":"P","format":"zpl","data_base64":")" + b64 + R"("})");
  // The format "zpl" is unknown, but the '-' at offset 4000 must be reported first, because the
  // payload is decoded before the format is normalised.
  bodies.push_back(R"({"printer":"P","format":"zpl","data_base64":")" + b64.substr(0, 4000) + "-" + b64 + R"("})");
  bodies.push_back(R"({"printer":"P","format":"zpl","data_base64":"-"})");
  bodies.push_back(R"({"printer":"P","data_base64":"QUJD"})");
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    // Runs the endpoint's steps in order: parse the body, decode the payload, then normalise the
    // format. The first failure decides the outcome; JSON errors are marked "json" and the other
    // two "refused".
    std::string stepwise;
    if (const auto request = parse_print_request(body); !request) {
      stepwise = "json " + request.error().message;
    } else if (const auto data = decode_base64(request->data_base64); !data) {
      stepwise = "refused " + data.error();
    } else if (const auto format = normalize_format(request->format); !format) {
      stepwise = "refused " + format.error();
    } else {
      stepwise = request->printer + "|" + *format + "|" + *data + "|" + std::to_string(request->copies);
    }
    // A PrintBodyRefusal carries either a JSON error in `json` or a plain text in `refusal`. The
    // job's data is read through view(), and the describing string uses the same layout as the
    // stepwise one.
    const auto describe = [](const result<PrintJob, PrintBodyRefusal>& job) -> std::string {
      if (!job) return job.error().json ? "json " + job.error().json->message : "refused " + job.error().refusal;
      return job->printer + "|" + job->format + "|" + std::string(job->data.view()) + "|" +
             std::to_string(job->copies);
    };
    EXPECT_EQ(describe(read_print_job(body)), stepwise);
  }
}

// copies alone, before the payload is decoded; then copies with the payload's decoded size (copies 0
// prints once); by both readers of the body.
TEST(PrintJobRead, CopiesAreBoundedAloneAndWithThePayload) {
  // Encodes a 64 KiB payload. 4096 copies of it come to 4096 × 65536 = 268435456 bytes, exactly
  // 256 MiB, and 4097 copies go one payload over.
  const std::string kib64 = encode_base64(std::string(64 * 1024, 'x'));
  const std::string too_many(TOO_MANY_COPIES);
  const std::string too_many_bytes(TOO_MANY_COPIES_BYTES);
  struct Case {
    const char* name;
    std::string copies;
    std::string data_base64;
    std::string expected;  // the refusal, or "" for a job
  } cases[] = {
      {"the ceiling", "9999", "QUJD", ""},
      {"one over the ceiling", "10000", "QUJD", too_many},
      {"the most a request can ask for", "4294967295", "QUJD", too_many},
      {"over the ceiling, before a payload that is no Base64", "10000", "-", too_many},
      {"exactly 256 MiB in all", "4096", kib64, ""},
      {"one copy more", "4097", kib64, too_many_bytes},
  };
  for (const auto& c : cases) {
    // An extra member with an array value sends the body to the general reader instead of the
    // plain one. Each case must give the same outcome through both.
    for (const char* extra : {"", R"(,"note":[1])"}) {  // the plain reader, then the general one
      SCOPED_TRACE(std::string(c.name) + (*extra ? " (general reader)" : ""));
      const std::string body = R"({"printer":"P","format":"raw","data_base64":")" + c.data_base64 +
                               R"(","copies":)" + c.copies + extra + "}";
      const auto job = read_print_job(body);
      if (c.expected.empty()) {
        ASSERT_TRUE(job.ok()) << job.error().refusal;
        EXPECT_EQ(std::to_string(job->copies), c.copies);
      } else {
        ASSERT_FALSE(job.ok());
        // Limits on copies are refusals, not JSON errors, so the json part stays empty.
        EXPECT_FALSE(job.error().json.has_value());
        EXPECT_EQ(job.error().refusal, c.expected);
      }
    }
  }
  // Checks copies_refusal(copies, bytes) directly. Exactly 256 MiB passes, and one byte more is
  // refused for 0 copies as for 1, which shows that 0 counts as one print. 9999 copies of an empty
  // payload pass.
  constexpr std::uint64_t MiB = 1024 * 1024;
  EXPECT_EQ(copies_refusal(0, 256 * MiB), std::nullopt);
  EXPECT_EQ(copies_refusal(0, 256 * MiB + 1), TOO_MANY_COPIES_BYTES);
  EXPECT_EQ(copies_refusal(1, 256 * MiB + 1), TOO_MANY_COPIES_BYTES);
  EXPECT_EQ(copies_refusal(9999, 0), std::nullopt);
}

// Builds a top-level array of about 667 thousand empty arrays, roughly 2 MB, with nesting only two
// deep. It is refused with the same data error as "[]", not by any limit on depth.
TEST(PrintRequestParse, ManyEmptyArraysAreRefusedAsData) {
  std::string body = "[";
  while (body.size() < 2'000'000) body += "[],";
  body += "[]]";
  const auto request = parse_print_request(body);
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().kind, JsonError::Kind::data);
  EXPECT_EQ(request.error().message, "invalid type: array, expected an object");
}

}  // namespace
}  // namespace corvane
