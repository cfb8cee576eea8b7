/*
 * Pins the exact text that lockdown IPC replies and requests have on the wire, in both directions,
 * along with the error messages for malformed input. Replies are a "Success:" or "Error:" prefix
 * followed by raw text, while requests are a name and a colon, followed by JSON where the request
 * carries data. The tests are mostly tables of input and expected result, run through deserialize,
 * serialize or to_json. The request tests share one operation: its JSON text serves both as input
 * and as expected output, and its parsed form is what gets encoded.
 */
#include <gtest/gtest.h>

#include "lockdown-ipc/reply.h"
#include "lockdown-ipc/request.h"

namespace vk::lockdown_ipc {
namespace {

struct ReplyCase {
  std::string text;
  std::expected<IpcReply, IpcError> expected;
};

TEST(ReplyText, Decodes) {
  // Every reply with an unknown prefix gets this one fixed message, without the received text;
  // requests differ here, as their message ends with it. Prefixes match exactly: a lower-case
  // "error:x", a leading space and a cut-off "Succ" are all refused.
  const auto invalid = std::unexpected(IpcError::deserialization("Invalid IPC request format"));
  // Only the first colon separates, so "Success:a:b\nc" keeps "a:b\nc" whole, with its second
  // colon and line break.
  const ReplyCase cases[] = {
      {"Success:", IpcReply::success()},
      {"Success:ok", IpcReply::success("ok")},
      {"Error:", IpcReply::error()},
      {"Error:Invalid request format", IpcReply::error("Invalid request format")},
      {"Success:a:b\nc", IpcReply::success("a:b\nc")},
      {"Succ", invalid},
      {"error:x", invalid},
      {"", invalid},
      {" Success:", invalid},
  };
  for (const ReplyCase& c : cases) EXPECT_EQ(IpcReply::deserialize(c.text), c.expected) << c.text;
}

TEST(ReplyText, Encodes) {
  EXPECT_EQ(IpcReply::success().serialize(), "Success:");
  // An empty text and no text encode alike, so the difference is lost on the wire; the last check
  // below shows that decoding gives the form without text.
  EXPECT_EQ(IpcReply::success("").serialize(), "Success:");
  EXPECT_EQ(IpcReply::success("ok").serialize(), "Success:ok");
  EXPECT_EQ(IpcReply::error().serialize(), "Error:");
  // Reply text is written raw: quotes and line breaks are not escaped, unlike the JSON strings in
  // requests.
  EXPECT_EQ(IpcReply::error("x:\"y\"\n").serialize(), "Error:x:\"y\"\n");
  EXPECT_EQ(IpcReply::deserialize(IpcReply::success("").serialize()), IpcReply::success());
}

// The UTF-8 check comes before the prefix check: "ab" followed by a bad sequence reports the
// bytes, not an invalid format.
TEST(ReplyText, RejectsBytesThatAreNotUtf8) {
  // A sequence cut off by the end of the text is "incomplete"; one broken by a wrong byte is
  // "invalid", with the count of bytes that were still acceptable, so e2 82 x gives 2. Overlong
  // forms, surrogates and values above U+10FFFF fail at their second byte and give 1. The index
  // counts bytes, not characters: 8 for the prefix, 40 letters, 2 for one accented letter and 20
  // more letters make 70.
  const std::pair<std::string, std::string> cases[] = {
      {"Success:\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"Error:\xc3", "incomplete utf-8 byte sequence from index 6"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"Success:" + std::string(40, 'a') + "\xff", "invalid utf-8 sequence of 1 bytes from index 48"},
      {"Success:" + std::string(40, 'a') + "\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 48"},
      {"Success:" + std::string(40, 'a') + "\xc3", "incomplete utf-8 byte sequence from index 48"},
      {"Success:" + std::string(40, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\xff",
       "invalid utf-8 sequence of 1 bytes from index 70"},
  };
  for (const auto& [bytes, message] : cases) {
    EXPECT_EQ(IpcReply::deserialize(bytes), std::unexpected(IpcError::deserialization(message))) << message;
  }
  // Well-formed two-byte and four-byte characters pass through unchanged.
  EXPECT_EQ(IpcReply::deserialize("Success:\xc3\xa9\xf0\x9f\x98\x80"), IpcReply::success("\xc3\xa9\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace vk::lockdown_ipc

namespace vk::lockdown_ipc {
namespace {

// Must stay byte for byte what the serializer writes, including key order, camelCase names, ids as
// strings and unset fields left out, because the encoding tests compare against it. It is 232
// bytes long, and an expected error column below depends on that length.
const std::string kOperation =
    R"({"id":"12","definitionId":"1004","definitionName":"FinderKiller","name":"FinderKiller","description":"Kills all Finder windows","isEnabled":true,"isArchived":false,"requireAdministrator":false,"parameters":[],"operationPlatform":[]})";

// The result is dereferenced without a check, so kOperation has to remain a readable operation.
ApplicableOperation operation() { return *read_operation_json(kOperation); }

// A decoded request in debug form, or the error's display text.
std::string decoded(std::string_view text) {
  auto request = IpcRequest::deserialize(text);
  // Folding both outcomes into one string lets a table hold successes and failures side by side,
  // and an unexpected error shows up as a text mismatch.
  return request ? tracing::debug_string(*request) : request.error().message();
}

TEST(RequestText, Decodes) {
  // The whole received text follows this message, so empty input leaves it ending in a colon and a
  // space.
  const std::string invalid = "Deserialization error: Invalid IPC request format: ";
  // Columns in JSON errors count from after the prefix: with "{}" appended to the 232-byte
  // operation, the first surplus character is at column 233. An empty payload gives column 0.
  const std::string bad_json = "Deserialization error: ";
  // Requests without data ignore whatever follows the colon, even "not json", but the colon itself
  // is required. Bytes that are not UTF-8 are still refused there, as the last case shows.
  // Whitespace around a JSON payload is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"Ping:", "Ping"},
      {"Ping:anything at all", "Ping"},
      {"LockdownStarting:", "LockdownStarting"},
      {"RollbackOperations:not json", "RollbackOperations"},
      {"ping:", invalid + "ping:"},
      {"Ping", invalid + "Ping"},
      {"Ping ", invalid + "Ping "},
      {" Ping:", invalid + " Ping:"},
      {"", invalid},
      {"Abort", invalid + "Abort"},
      {"RunOperation:", bad_json + "EOF while parsing a value at line 1 column 0"},
      {"RunOperation:" + kOperation + " \n",
       "RunOperation(" + tracing::debug_string(OperationDebug{operation()}) + ")"},
      {"StopOperation:" + kOperation, "StopOperation(" + tracing::debug_string(OperationDebug{operation()}) + ")"},
      {"RunOperation:" + kOperation + "{}", bad_json + "trailing characters at line 1 column 233"},
      {R"(Abort:"display in mirror set found")", R"(Abort("display in mirror set found"))"},
      {R"(Abort: "say \"no\"\n" )", R"(Abort("say \"no\"\n"))"},
      {"Abort:unquoted words", bad_json + "expected value at line 1 column 1"},
      {"Abort:", bad_json + "EOF while parsing a value at line 1 column 0"},
      {R"(Notify:{"operation_id":12,"status":{"Error":"failed"}})",
       R"(Notify(ExecutionResult { operation_id: 12, status: Error("failed") }))"},
      {R"(Notify:{"operation_id":12})", bad_json + "missing field `status` at line 1 column 19"},
      {R"(InstallerRequest:{"CheckVersion":{"channel":"stable","target":"macos-universal","current_version":null}})",
       R"(InstallerRequest(CheckVersion { channel: "stable", target: "macos-universal", current_version: None }))"},
      {"InstallerRequest:\"RunVornekal\"", "InstallerRequest(RunVornekal)"},
      {"Ping:\xff", "Deserialization error: invalid utf-8 sequence of 1 bytes from index 5"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decoded(text), expected) << text;
}

// Spells the debug form out literally, since the table above builds its expected operation text
// with the same debug function and would not notice a change in it.
TEST(RequestText, ShowsTheOperationInItsDebugForm) {
  // Ids arrive as JSON strings but show as numbers, and fields missing from the JSON show as None.
  EXPECT_EQ(
      decoded("RunOperation:" + kOperation),
      R"(RunOperation(ApplicableOperation { id: 12, definition_id: 1004, definition_name: "FinderKiller", )"
      R"(organization_id: None, student_id: None, name: "FinderKiller", description: Some("Kills all Finder windows"), )"
      R"(is_enabled: true, is_archived: false, require_administrator: false, valid_from: None, valid_to: None, )"
      R"(created_at: None, updated_at: None, parameters: [], overrides_operation_id: None, operation_platform: [] }))");
  // An unknown key is refused as soon as it is read, at column 17 where its closing quote stands,
  // before any missing field is reported. The message lists the accepted names in order, with both
  // spellings where a field has two.
  EXPECT_EQ(decoded(R"(StopOperation:{"id":"1","bogus":1})"),
            "Deserialization error: unknown field `bogus`, expected one of `id`, `definition_id`, `definitionId`, "
            "`definition_name`, `definitionName`, `organization_id`, `organizationId`, `student_id`, `studentId`, "
            "`name`, `description`, `is_enabled`, `isEnabled`, `is_archived`, `isArchived`, `require_administrator`, "
            "`requireAdministrator`, `valid_from`, `validFrom`, `valid_to`, `validTo`, `created_at`, `createdAt`, "
            "`updated_at`, `updatedAt`, `parameters`, `overrides_operation_id`, `overridesOperationId`, "
            "`operation_platform`, `operationPlatform` at line 1 column 17");
}

TEST(RequestText, Encodes) {
  using R = IpcRequest;
  // A variant without data is written as a bare JSON string, such as "Started" or "GetAppInfo".
  const std::pair<IpcRequest, std::string> cases[] = {
      {R::Ping{}, "Ping:"},
      {R::LockdownStarting{}, "LockdownStarting:"},
      {R::RollbackOperations{}, "RollbackOperations:"},
      {R::RunOperation{operation()}, "RunOperation:" + kOperation},
      {R::StopOperation{operation()}, "StopOperation:" + kOperation},
      {R::Notify{{12, ExecutionStatus::Started{}}}, R"(Notify:{"operation_id":12,"status":"Started"})"},
      {R::InstallerRequest{InstallerRequest::GetAppInfo{}}, R"(InstallerRequest:"GetAppInfo")"},
      {R::Abort{"say \"no\""}, R"(Abort:"say \"no\"")"},
  };
  for (const auto& [request, text] : cases) {
    EXPECT_EQ(request.serialize(), text);
    // Decoding the expected text must lead back to the same request, compared in debug form.
    EXPECT_EQ(decoded(text), tracing::debug_string(request));
  }
  // The byte ff can't occur in UTF-8, so this path has no JSON string form and serialize returns
  // an error instead of text.
  const IpcRequest unwritable = R::InstallerRequest{InstallerRequest::Update{"/tmp/\xff", {}}};
  EXPECT_EQ(unwritable.serialize(), std::unexpected(IpcError::serialization("path contains invalid UTF-8 characters")));
}

TEST(RequestJson, WritesWholeRequestsForEventPayloads) {
  using R = IpcRequest;
  // Here the request's name becomes the key of a one-entry object, or a bare string when there is
  // no data, instead of a prefix with a colon. An unset current_version is written as null,
  // whereas an operation's unset fields are left out.
  const std::pair<IpcRequest, std::string> cases[] = {
      {R::Ping{}, R"("Ping")"},
      {R::RollbackOperations{}, R"("RollbackOperations")"},
      {R::Notify{{12, ExecutionStatus::Started{}}}, R"({"Notify":{"operation_id":12,"status":"Started"}})"},
      {R::Notify{{-4, ExecutionStatus::Error{"failed"}}},
       R"({"Notify":{"operation_id":-4,"status":{"Error":"failed"}}})"},
      {R::Notify{{7, ExecutionStatus::ActionRequired{ActionRequiredError::OperationRequiresUserAction{7}}}},
       R"({"Notify":{"operation_id":7,"status":{"ActionRequired":{"OperationRequiresUserAction":7}}}})"},
      {R::Abort{"display in mirror set found"}, R"({"Abort":"display in mirror set found"})"},
      {R::InstallerRequest{InstallerRequest::RunVornekal{}}, R"({"InstallerRequest":"RunVornekal"})"},
      {R::InstallerRequest{InstallerRequest::CheckVersion{"stable", "macos-universal", std::nullopt}},
       R"({"InstallerRequest":{"CheckVersion":{"channel":"stable","target":"macos-universal","current_version":null}}})"},
      {R::RunOperation{operation()}, R"({"RunOperation":)" + kOperation + "}"},
  };
  for (const auto& [request, json] : cases) EXPECT_EQ(request.to_json(), json);
}

}  // namespace
}  // namespace vk::lockdown_ipc
