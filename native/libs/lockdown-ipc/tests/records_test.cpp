/*
 * Pins down the JSON and debug texts of the execution results, update and app records, and
 * installer requests. Most tests are tables that pair a text with the value it must give or the
 * full error message, position included, so a change of wording or column fails them. Write tables
 * are also read back, which ties both directions to the same text. Text that is not UTF-8 gets its
 * own tests, because the records differ in how they treat it, and the debug forms are checked
 * apart from the JSON, as they use other field names and hide the token.
 */
#include "lockdown-ipc/records.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace vk::lockdown_ipc {
namespace {

using Status = ExecutionStatus;
using Op = ActionRequiredError::OperationRequiresUserAction;

// For failure messages: the error's text, or just the word "value" when the read succeeded, since
// the comparison itself already covers the value.
template <typename T>
std::string error_or_value(const std::expected<T, std::string>& e) {
  return e ? std::string("value") : e.error();
}

// The outcome of a read as the value or the error's full text.
template <typename T>
std::expected<T, std::string> text_of(std::expected<T, json::Error> read) {
  // Flattening the error to its text lets one table hold values and messages, and brings the line
  // and column into the comparison.
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// Shared by several tests and filled by position: version, url, signature, notes, date, format.
// Changing a value here also changes the literal JSON and debug texts expected below.
const UpdateMeta kUpdate{"2.1.0", "u", "s", "", "2024-05-06T07:08:09Z", "app"};
const AppInfo kApp{"A", "1.0", "g-1", "/Applications/A.app"};

TEST(ExecutionResultJson, WritesTheExamples) {
  // A status without data is written as a bare string, one with data as an object with a single
  // key. The action's own variant nests the same way, so the 7 ends up two objects deep.
  const std::pair<ExecutionResult, std::string> cases[] = {
      {{12, Status::Started{}}, R"({"operation_id":12,"status":"Started"})"},
      {{3, Status::Stopped{}}, R"({"operation_id":3,"status":"Stopped"})"},
      {{-4, Status::Error{"failed"}}, R"({"operation_id":-4,"status":{"Error":"failed"}})"},
      {{7, Status::ActionRequired{Op{7}}},
       R"({"operation_id":7,"status":{"ActionRequired":{"OperationRequiresUserAction":7}}})"},
  };
  for (const auto& [result, json] : cases) {
    EXPECT_EQ(result.to_json(), json);
    // Reading the same text back must give an equal result, so nothing is lost in writing.
    EXPECT_EQ(ExecutionResult::from_json(json), result);
  }
}

TEST(ExecutionResultJson, Reads) {
  using R = ExecutionResult;
  // The accepted forms are unknown keys, keys in another order, a null for a status without data,
  // and an array of the fields in order. Columns count from 1 and point at the last character
  // read: in {"operation_id":7} the missing status is noticed at the closing brace, column 18, and
  // a repeated key at its closing quote, column 32. A second key inside the status fails at the
  // comma, column 40, where the object should have closed. The integer 9223372036854775808 is one
  // above the largest i64.
  const std::pair<std::string, std::expected<R, std::string>> cases[] = {
      {R"({"operation_id":7,"status":"Stopped","extra":[{"a":1}]})", R{7, Status::Stopped{}}},
      {R"({"status":{"Started":null},"operation_id":-1})", R{-1, Status::Started{}}},
      {R"( [7, "Started"] )", R{7, Status::Started{}}},
      {R"({"operation_id":1,"status":"Error"})",
       std::unexpected("invalid type: unit variant, expected newtype variant at line 1 column 34")},
      {R"({"operation_id":1,"status":{"Error":"x","Stopped":null}})",
       std::unexpected("expected value at line 1 column 40")},
      {R"({"operation_id":1,"status":{"Started":1}})",
       std::unexpected("invalid type: integer `1`, expected unit at line 1 column 39")},
      {R"({"operation_id":1,"status":"Paused"})",
       std::unexpected("unknown variant `Paused`, expected one of `Started`, `Stopped`, `Error`, `ActionRequired` at "
                       "line 1 column 35")},
      {R"({"operation_id":7.0,"status":"Started"})",
       std::unexpected("invalid type: floating point `7.0`, expected i64 at line 1 column 19")},
      {R"({"operation_id":"7","status":"Started"})",
       std::unexpected("invalid type: string \"7\", expected i64 at line 1 column 19")},
      {R"({"operation_id":null,"status":"Started"})",
       std::unexpected("invalid type: null, expected i64 at line 1 column 20")},
      {R"({"operation_id":9223372036854775808,"status":"Started"})",
       std::unexpected("invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35")},
      {R"({"operation_id":7})", std::unexpected("missing field `status` at line 1 column 18")},
      {R"({"operation_id":7,"operation_id":8,"status":"Started"})",
       std::unexpected("duplicate field `operation_id` at line 1 column 32")},
      {"[7]", std::unexpected("invalid length 1, expected struct ExecutionResult with 2 elements at line 1 column 3")},
      {R"([7,"Started",1])", std::unexpected("trailing characters at line 1 column 14")},
      {R"("x")", std::unexpected("invalid type: string \"x\", expected struct ExecutionResult at line 1 column 3")},
      {R"({"operation_id":7,"status":"Started"} x)", std::unexpected("trailing characters at line 1 column 39")},
      {"", std::unexpected("EOF while parsing a value at line 1 column 0")},
  };
  for (const auto& [json, expected] : cases) {
    const auto actual = text_of(ExecutionResult::from_json(json));
    // The input is printed with the outcome, because the loop would otherwise not show which case
    // failed.
    EXPECT_EQ(actual, expected) << json << " -> " << error_or_value(actual);
  }
}

TEST(ExecutionResult, EqualResultsHashAlike) {
  // Seven entries with two exact duplicates leave five. The rest differ in the id, the kind of
  // status or the error text, and each difference must keep them apart.
  const std::unordered_set<ExecutionResult> set{
      {1, Status::Error{"a"}},
      {1, Status::Error{"a"}},
      {1, Status::Error{"b"}},
      {2, Status::Error{"a"}},
      {1, Status::ActionRequired{Op{1}}},
      {1, Status::ActionRequired{Op{1}}},
      {1, Status::Started{}},
  };
  EXPECT_EQ(set.size(), 5u);
}

TEST(UpdateMetaJson, ReadsWithDefaultsAndTheOldDateKey) {
  // Notes and format may be missing and then read as empty, but the date is required, and a null
  // does not count as missing. The date is accepted as pubDate or pub_date; both together are a
  // duplicate of one field, reported at the end of the second key, column 65. The array form may
  // stop after the date, so five elements are enough, while three are refused with the number
  // found.
  const std::pair<std::string, std::expected<UpdateMeta, std::string>> cases[] = {
      {R"({"version":"2.1.0","url":"u","signature":"s","notes":"","pubDate":"2024-05-06T07:08:09Z","format":"app"})",
       kUpdate},
      {R"({"version":"v","url":"u","signature":"s","pub_date":"d","unknown":null})",
       UpdateMeta{"v", "u", "s", "", "d", ""}},
      {R"(["v","u","s","n","d"])", UpdateMeta{"v", "u", "s", "n", "d", ""}},
      {R"({"version":"v","url":"u","signature":"s","pubDate":"d","pub_date":"d"})",
       std::unexpected("duplicate field `pubDate` at line 1 column 65")},
      {R"({"version":"v","url":"u","signature":"s","notes":null,"pubDate":"d"})",
       std::unexpected("invalid type: null, expected a string at line 1 column 53")},
      {R"({"version":"v","url":"u","signature":"s"})", std::unexpected("missing field `pubDate` at line 1 column 41")},
      {R"(["v","u","s"])",
       std::unexpected("invalid length 3, expected struct UpdateMeta with 6 elements at line 1 column 13")},
      {"1", std::unexpected("invalid type: integer `1`, expected struct UpdateMeta at line 1 column 1")},
  };
  for (const auto& [json, expected] : cases) {
    const auto actual = text_of(UpdateMeta::from_json(json));
    EXPECT_EQ(actual, expected) << json << " -> " << error_or_value(actual);
  }
  // Empty fields are written out and not dropped, and the date goes under its newer key.
  EXPECT_EQ(UpdateMeta({"v", "u", "s", "", "d", ""}).to_json(),
            R"({"version":"v","url":"u","signature":"s","notes":"","pubDate":"d","format":""})");
}

TEST(InstallerRequestJson, WritesTheExamplesAndReadsThemBack) {
  using I = InstallerRequest;
  // Requests without data are bare strings. Download holds its record directly under the variant's
  // name, whereas Update and Uninstall have named fields in between. A missing current_version is
  // written as null and not left out.
  const std::pair<InstallerRequest, std::string> cases[] = {
      {I::RunVornekal{}, R"("RunVornekal")"},
      {I::GetAppInfo{}, R"("GetAppInfo")"},
      {I::AutoUpdate{}, R"("AutoUpdate")"},
      {I::CheckVersion{"stable", "macos-universal", std::nullopt},
       R"({"CheckVersion":{"channel":"stable","target":"macos-universal","current_version":null}})"},
      {I::CheckVersion{"beta", "t", "1.2"},
       R"({"CheckVersion":{"channel":"beta","target":"t","current_version":"1.2"}})"},
      {I::Uninstall{kApp},
       R"({"Uninstall":{"app":{"name":"A","version":"1.0","guid":"g-1","installLocation":"/Applications/A.app"}}})"},
      {I::Download{{kUpdate, "tok"}}, R"({"Download":{"updateMeta":)" + *kUpdate.to_json() + R"(,"token":"tok"}})"},
      {I::Update{"/tmp/i.pkg", {kUpdate, "tok"}},
       R"({"Update":{"installer_path":"/tmp/i.pkg","update":{"updateMeta":)" + *kUpdate.to_json() +
           R"(,"token":"tok"}}})"},
  };
  for (const auto& [request, json] : cases) {
    EXPECT_EQ(request.to_json(), json);
    EXPECT_EQ(InstallerRequest::from_json(json), request) << json;
  }
  // The expected texts above splice in what kUpdate itself writes, so a mistake there would appear
  // on both sides. This literal checks that text independently.
  EXPECT_EQ(
      kUpdate.to_json(),
      R"({"version":"2.1.0","url":"u","signature":"s","notes":"","pubDate":"2024-05-06T07:08:09Z","format":"app"})");
  // The records also read back on their own, outside a request.
  EXPECT_EQ(AppInfo::from_json(*kApp.to_json()), kApp);
  const AuthenticatedUpdateMeta authenticated{kUpdate, "tok"};
  EXPECT_EQ(AuthenticatedUpdateMeta::from_json(*authenticated.to_json()), authenticated);
}

TEST(InstallerRequestJson, Reads) {
  using I = InstallerRequest;
  // A bare name is refused for a variant that needs data, and the message depends on whether the
  // variant holds one value or named fields. The cases add the position, which is the closing
  // quote: "Download" with its quotes is 10 characters long.
  const std::string unit_newtype = "invalid type: unit variant, expected newtype variant";
  const std::string unit_struct = "invalid type: unit variant, expected struct variant";
  // An object may leave current_version out and it reads as absent, but an array must spell out
  // all three elements, with null for the last. Errors inside nested records keep the position in
  // the whole text, and an unknown variant's message lists the known names in a fixed order.
  const std::pair<std::string, std::expected<I, std::string>> cases[] = {
      {R"({"GetAppInfo":null})", I::GetAppInfo{}},
      {R"({"CheckVersion":{"channel":"c","target":"t"}})", I::CheckVersion{"c", "t", std::nullopt}},
      {R"({"CheckVersion":["c","t",null]})", I::CheckVersion{"c", "t", std::nullopt}},
      {R"({"CheckVersion":["c","t"]})",
       std::unexpected("invalid length 2, expected struct variant InstallerRequest::CheckVersion with 3 elements at "
                       "line 1 column 25")},
      {R"({"CheckVersion":"c"})",
       std::unexpected(
           "invalid type: string \"c\", expected struct variant InstallerRequest::CheckVersion at line 1 column 19")},
      {R"({"Uninstall":{}})", std::unexpected("missing field `app` at line 1 column 15")},
      {R"({"Uninstall":{"app":{"name":"A","version":"1","guid":"g"}}})",
       std::unexpected("missing field `installLocation` at line 1 column 57")},
      {R"({"Update":{"installer_path":1,"update":null}})",
       std::unexpected("invalid type: integer `1`, expected path string at line 1 column 29")},
      {R"("Download")", std::unexpected(unit_newtype + " at line 1 column 10")},
      {R"("CheckVersion")", std::unexpected(unit_struct + " at line 1 column 14")},
      {R"("Update")", std::unexpected(unit_struct + " at line 1 column 8")},
      {R"("Uninstall")", std::unexpected(unit_struct + " at line 1 column 11")},
      {R"("Install")",
       std::unexpected("unknown variant `Install`, expected one of `RunVornekal`, `GetAppInfo`, "
                       "`CheckVersion`, `Download`, `Update`, `AutoUpdate`, `Uninstall` at line 1 column 9")},
  };
  for (const auto& [json, expected] : cases) {
    const auto actual = text_of(InstallerRequest::from_json(json));
    EXPECT_EQ(actual, expected) << json << " -> " << error_or_value(actual);
  }
}

TEST(InstallerRequestJson, APathThatIsNotUtf8CannotBeWritten) {
  // The byte FF cannot occur in UTF-8. A path has its own message, which names no field, unlike
  // the text fields tested below.
  const InstallerRequest request = InstallerRequest::Update{std::filesystem::path("/tmp/\xff"), {kUpdate, "t"}};
  EXPECT_EQ(request.to_json(), std::unexpected("path contains invalid UTF-8 characters"));
}

// The installer's records refuse a text that is not UTF-8, also inside a request that writes on
// into the IPC's own text; an execution result, a report for people, carries it with U+FFFD.
TEST(RecordJson, TextsThatAreNotUtf8AreRefusedOrReplacedAndWhatIsWrittenReadsBack) {
  using I = InstallerRequest;
  // Two invalid bytes, each of which becomes a U+FFFD of its own where text is replaced, hence the
  // doubled EF BF BD further down.
  const std::string bad = "bad\xff\xfe";
  // Both the name and the location are invalid here, and the error must name the earlier field.
  // The location is checked alone in a separate case.
  const AppInfo app{bad, "1.0", "g", "/Applications/caf\xe9.app"};
  // The signature stops after three bytes of a four-byte character, so a sequence cut short counts
  // as invalid too.
  const UpdateMeta update{"2.1.0", "u", "sig\xf0\x9f\x98", "", "d", ""};
  // A record refused inside a request gives the same message as on its own: the innermost field is
  // named, without the variant around it.
  const std::pair<std::expected<std::string, std::string>, std::string> refused[] = {
      {app.to_json(), "field `name` contains invalid UTF-8 characters"},
      {AppInfo{"A", "1.0", "g", "/Applications/caf\xe9.app"}.to_json(),
       "field `installLocation` contains invalid UTF-8 characters"},
      {update.to_json(), "field `signature` contains invalid UTF-8 characters"},
      {AuthenticatedUpdateMeta{kUpdate, "t\xe9"}.to_json(), "field `token` contains invalid UTF-8 characters"},
      {I(I::Uninstall{app}).to_json(), "field `name` contains invalid UTF-8 characters"},
      {I(I::CheckVersion{"stable", "t", "1.\xff"}).to_json(),
       "field `current_version` contains invalid UTF-8 characters"},
      {I(I::Download{{update, "t"}}).to_json(), "field `signature` contains invalid UTF-8 characters"},
  };
  for (const auto& [written, error] : refused) EXPECT_EQ(error_or_value(written), error);

  const ExecutionResult report{3, Status::Error{"cannot stop " + bad}};
  EXPECT_EQ(report.to_json(),
            "{\"operation_id\":3,\"status\":{\"Error\":\"cannot stop bad\xEF\xBF\xBD\xEF\xBF\xBD\"}}");
  // The replacement loses the original bytes, so the value read back equals the replaced text and
  // not the report that was written.
  EXPECT_EQ(ExecutionResult::from_json(report.to_json()),
            (ExecutionResult{3, Status::Error{"cannot stop bad\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

TEST(RecordDebugForms, ShowFieldsInOrderAndRedactTheToken) {
  using I = InstallerRequest;
  // A status with data shows it in parentheses, one without data shows its name alone. The
  // enclosing record has its name and braces, which the JSON leaves out.
  EXPECT_EQ(tracing::debug_string(ExecutionResult{12, Status::Error{"failed"}}),
            R"(ExecutionResult { operation_id: 12, status: Error("failed") })");
  EXPECT_EQ(tracing::debug_string(ExecutionResult{7, Status::ActionRequired{Op{7}}}),
            R"(ExecutionResult { operation_id: 7, status: ActionRequired(OperationRequiresUserAction(7)) })");
  EXPECT_EQ(tracing::debug_string(ExecutionResult{1, Status::Started{}}),
            "ExecutionResult { operation_id: 1, status: Started }");
  // Wrapping the alternative in the request type selects the request's debug form. An optional
  // field shows as None, or as Some around its value.
  EXPECT_EQ(tracing::debug_string(I(I::CheckVersion{"stable", "macos-universal", std::nullopt})),
            R"(CheckVersion { channel: "stable", target: "macos-universal", current_version: None })");
  // The debug form uses other names than the JSON: _pub_date here for pubDate, and
  // install_location below for installLocation.
  EXPECT_EQ(
      tracing::debug_string(kUpdate),
      R"(UpdateMeta { version: "2.1.0", url: "u", signature: "s", notes: "", _pub_date: "2024-05-06T07:08:09Z", format: "app" })");
  // The token must not appear even when its record is nested in a request. Its length is shown
  // instead: "secret-token" gives 12 bytes, and "abc" in the download below gives 3.
  EXPECT_EQ(tracing::debug_string(I(I::Update{"/p", {kUpdate, "secret-token"}})),
            R"(Update { installer_path: "/p", update: AuthenticatedUpdateMeta { update_meta: )" +
                tracing::debug_string(kUpdate) + R"(, token: <redacted, 12 bytes> } })");
  EXPECT_EQ(
      tracing::debug_string(I(I::Uninstall{kApp})),
      R"(Uninstall { app: AppInfo { name: "A", version: "1.0", guid: "g-1", install_location: "/Applications/A.app" } })");
  EXPECT_EQ(tracing::debug_string(I(I::AutoUpdate{})), "AutoUpdate");
  EXPECT_EQ(tracing::debug_string(ExecutionResult{2, Status::Stopped{}}),
            "ExecutionResult { operation_id: 2, status: Stopped }");
  EXPECT_EQ(tracing::debug_string(I(I::CheckVersion{"beta", "t", "1.0"})),
            R"(CheckVersion { channel: "beta", target: "t", current_version: Some("1.0") })");
  EXPECT_EQ(tracing::debug_string(I(I::Download{{kUpdate, "abc"}})),
            "Download(AuthenticatedUpdateMeta { update_meta: " + tracing::debug_string(kUpdate) +
                ", token: <redacted, 3 bytes> })");
  EXPECT_EQ(tracing::debug_string(I(I::RunVornekal{})), "RunVornekal");
}

}  // namespace
}  // namespace vk::lockdown_ipc
