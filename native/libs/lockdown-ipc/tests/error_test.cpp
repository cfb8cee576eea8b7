/*
 * Pins down how errors read and how they are classified. A table of errors runs through one
 * parameterized test that compares the display text, the debug form and the connection-error flag
 * of each. Two further tests cover the cause an error carries and the mapping from system and asio
 * codes to kinds. The flag matters to callers because the client reconnects and sends again on
 * connection errors alone.
 */
#include "lockdown-ipc/error.h"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace vk::lockdown_ipc {
namespace {

// Builds the expected text from strerror at run time, since its wording depends on the C library.
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// One row of the table: an error and the three results expected of it.
struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Rows may give an IoError here; it converts to an IpcError that displays with the "IO error: "
  // prefix.
  IpcError error;
  std::string display;
  std::string debug;
  bool connection_error;
};

class IpcErrorTest : public testing::TestWithParam<Case> {};

TEST_P(IpcErrorTest, DisplaysDebugsAndClassifies) {
  const Case& c = GetParam();
  EXPECT_EQ(c.error.message(), c.display);
  EXPECT_EQ(tracing::debug_string(c.error), c.debug);
  EXPECT_EQ(c.error.is_connection_error(), c.connection_error);
}

// The flag follows neither the variant nor the kind alone. Among Io errors, ECONNRESET and EPIPE
// count as connection errors while ECONNREFUSED and ENOENT do not. Code 233 has kind Other and
// still counts, whereas EIO maps to that same kind in the test further down. A timeout counts when
// built with IpcError::connection, as "Read timeout" is, but not as a bare TimedOut kind. The rows
// also fix three debug forms for Io: Os for a system code, Kind for a bare kind and Custom for the
// early end of file.
INSTANTIATE_TEST_SUITE_P(
    Variants, IpcErrorTest,
    testing::Values(Case{"ReadTimeout", IpcError::connection("Read timeout"), "Connection error: Read timeout",
                         R"(Connection("Read timeout"))", true},
                    Case{"WriteTimeout", IpcError::connection("Write timeout"), "Connection error: Write timeout",
                         R"(Connection("Write timeout"))", true},
                    Case{"EarlyEof", IoError::early_eof(), "IO error: early eof",
                         R"(Io(Custom { kind: UnexpectedEof, error: "early eof" }))", true},
                    Case{"Reset", IoError::from_os(ECONNRESET), "IO error: " + os_text(ECONNRESET),
                         "Io(Os { code: " + std::to_string(ECONNRESET) + ", kind: ConnectionReset, message: \"" +
                             std::strerror(ECONNRESET) + "\" })",
                         true},
                    Case{"BrokenPipe", IoError::from_os(EPIPE), "IO error: " + os_text(EPIPE),
                         "Io(Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })", true},
                    Case{"Refused", IoError::from_os(ECONNREFUSED), "IO error: " + os_text(ECONNREFUSED),
                         "Io(Os { code: " + std::to_string(ECONNREFUSED) + ", kind: ConnectionRefused, message: \"" +
                             std::strerror(ECONNREFUSED) + "\" })",
                         false},
                    Case{"PipeNotConnected", IoError::from_os(233), "IO error: " + os_text(233),
                         "Io(Os { code: 233, kind: Other, message: \"" + std::string(std::strerror(233)) + "\" })",
                         true},
                    Case{"NoSuchFile", IoError::from_os(ENOENT), "IO error: " + os_text(ENOENT),
                         "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })", false},
                    Case{"ResetKindAlone", IoError::from_kind(IoErrorKind::ConnectionReset),
                         "IO error: connection reset", "Io(Kind(ConnectionReset))", true},
                    Case{"WriteZeroKind", IoError::from_kind(IoErrorKind::WriteZero), "IO error: write zero",
                         "Io(Kind(WriteZero))", false},
                    Case{"TimedOutKind", IoError::from_kind(IoErrorKind::TimedOut), "IO error: timed out",
                         "Io(Kind(TimedOut))", false},
                    Case{"TooLarge", IpcError::deserialization("Request too large"),
                         "Deserialization error: Request too large", R"(Deserialization("Request too large"))", false},
                    Case{"Serialization", IpcError::serialization("bad"), "Serialization error: bad",
                         R"(Serialization("bad"))", false},
                    Case{"SecurityDescriptor", IpcError::security_descriptor("sd"), "Invalid security descriptor: sd",
                         R"(SecurityDescriptor("sd"))", false},
                    Case{"ShutDown", IpcError::shut_down(), "Server already shut down", "ShutDown", false},
                    Case{"RequestHandling", IpcError::request_handling("say \"no\""),
                         "Request handling error: say \"no\"", R"(RequestHandling("say \"no\""))", false},
                    Case{"SecurityViolation", IpcError::security_violation("v"), "Security violation: v",
                         R"(SecurityViolation("v"))", false}),
    [](const auto& info) { return info.param.name; });

TEST(IpcError, OnlyIoHasACause) {
  const IpcError io = IoError::from_os(EPIPE);
  // Must stop the test on failure, as the next line dereferences the pointer.
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->os_code(), EPIPE);
  EXPECT_EQ(IpcError::connection("Read timeout").cause(), nullptr);
  EXPECT_EQ(IpcError::shut_down().cause(), nullptr);
}

// Codes from the standard library's generic category and from asio must give the same kind for the
// same condition, as connection_reset shows. A code without a kind of its own, such as io_error,
// falls back to Other.
TEST(IoError, SortsSystemCodesByCondition) {
  EXPECT_EQ(IoError::from_code(std::make_error_code(std::errc::connection_reset)).kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(IoError::from_code(std::make_error_code(std::errc::broken_pipe)).kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(IoError::from_code(std::make_error_code(std::errc::io_error)).kind(), IoErrorKind::Other);
  EXPECT_EQ(IoError::from_code(asio::error::connection_reset).kind(), IoErrorKind::ConnectionReset);
  // End of file is asio's own code and no errno value, so it has to be translated separately. The
  // whole error is compared, not just its kind, so a closed stream reads the same whether asio
  // reported it or early_eof built it.
  EXPECT_EQ(IoError::from_code(asio::error::eof), IoError::early_eof());
}

}  // namespace
}  // namespace vk::lockdown_ipc
