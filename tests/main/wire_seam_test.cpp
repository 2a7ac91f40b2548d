// The byte seam the fuzz targets drive: the real HTTP/1.1 and HTTP/2 paths answer from bytes in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/constants.hpp"
#include "wire_seam.hpp"

namespace corvane {
namespace {

const std::string HEALTH = R"({"arch":")" + std::string(AGENT_ARCH) + R"(","os":")" + std::string(AGENT_OS) +
                           R"(","product":"corvane-print-bridge","status":"ok","version":"0.1.0"})";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>(payload.size() >> shift & 0xFF));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift & 0xFF));
  return out + payload;
}

std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

TEST(WireSeam, Http1RequestsInSmallReadsAreAnswered) {
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string written = serve_http1_bytes(request + request, 7);
  EXPECT_TRUE(written.starts_with("HTTP/1.1 200 OK\r\n")) << written;
  const auto first = written.find(HEALTH);
  ASSERT_NE(first, std::string::npos) << written;
  EXPECT_NE(written.find(HEALTH, first + HEALTH.size()), std::string::npos) << written;
}

// A body of known length is read straight into its place in reads of any size: a fault deep in a
// print request's payload is named at its offset, so every byte arrived in order, and the request
// sent after the body in the same bytes is answered too, so nothing past the body was taken.
TEST(WireSeam, Http1BodyOfKnownLengthIsReadWholeAndNoFurther) {
  std::string payload(300000, 'A');
  payload[250001] = '!';
  const std::string body = R"({"printer":"q","format":"raw","data_base64":")" + payload + R"("})";
  const std::string print = "POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string health = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t read_size : {1, 7, 1000, 16384, 65537, 1 << 20}) {
    SCOPED_TRACE(read_size);
    const std::string written = serve_http1_bytes(print + health, read_size);
    EXPECT_TRUE(written.starts_with("HTTP/1.1 400 ")) << written.substr(0, 200);
    EXPECT_NE(written.find("invalid base64: Invalid symbol 33, offset 250001."), std::string::npos) << written;
    EXPECT_NE(written.find(HEALTH), std::string::npos) << written;
    // The same body cut short: the connection ends without an answer.
    EXPECT_EQ(serve_http1_bytes(print.substr(0, print.size() - 1), read_size), "");
  }
}

TEST(WireSeam, Http2StreamIsAnswered) {
  // GET (static index 2), scheme http (6), then :path and :authority as literals.
  const std::string block = "\x82\x86" + literal(":path", "/v1/health") + literal(":authority", "127.0.0.1");
  const std::string written = serve_http2_bytes(frame(4, 0, 0, "") + frame(1, 5, 1, block), 5);
  ASSERT_GE(written.size(), 9u);
  EXPECT_EQ(written[3], 0x04);  // the server's SETTINGS first
  EXPECT_NE(written.find(HEALTH), std::string::npos);
}

}  // namespace
}  // namespace corvane
