// The JSON forms of the messages between coordinator and workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvpkg/src/cluster/command.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"

namespace qvpkg::cluster::command {
namespace {

// Each test pins the JSON text exactly in one direction and then reads it back in the other, so a
// change to a key, a step name or the key order on either side fails here. Commands go through
// ToJson and CommandFromJson, results through ToJson and CommandResultFromJson. The refusal tables
// hold the reader to one shape per message. Make supplies a fresh Command with just its kind set,
// and the test then fills in the one payload field that this kind uses.
Command Make(Command::Kind k) {
  Command c;
  c.kind = k;
  return c;
}

TEST(CommandJson, EveryFormWritesAndReadsBack) {
  using K = Command::Kind;
  std::vector<std::pair<Command, std::string>> cases;
  cases.push_back({Command::Finish(), R"("Finish")"});
  cases.push_back({Command::User({tui::TuiDialogConfirmResult::Approval}),
                   R"({"UserAction":{"DialogConfirm":{"result":"Approval"}}})"});
  // Make is called anew for each kind, so a step set for one case does not carry over into the
  // next.
  Command c = Make(K::StartInstall);
  c.install = InstallStep::DecodePackage;
  cases.push_back({c, R"({"StartInstall":"DecodePackage"})"});
  c = Make(K::UnBlockInstall);
  c.install = InstallStep::Finish;
  cases.push_back({c, R"({"UnBlockInstall":"Finish"})"});
  c = Make(K::StartUninstall);
  c.uninstall = UninstallStep::RemoveFiles;
  cases.push_back({c, R"({"StartUninstall":"RemoveFiles"})"});
  c = Make(K::UnBlockUninstall);
  c.uninstall = UninstallStep::VerifyPackage;
  cases.push_back({c, R"({"UnBlockUninstall":"VerifyPackage"})"});
  c = Make(K::StartQuery);
  c.query = QueryStep::Verify;
  cases.push_back({c, R"({"StartQuery":"Verify"})"});
  c = Make(K::UnBlockQuery);
  c.query = QueryStep::Query;
  cases.push_back({c, R"({"UnBlockQuery":"Query"})"});
  c = Make(K::StartMigrate);
  c.migrate.kind = MigrateStep::Kind::Query;
  // The keyword is the four characters pl"r. The quote must be escaped in the JSON text, and it
  // must come back as a bare quote after reading.
  c.migrate.keyword = "pl\"r";
  cases.push_back({c, R"({"StartMigrate":{"Query":"pl\"r"}})"});
  c = Make(K::UnBlockMigrate);
  c.migrate.kind = MigrateStep::Kind::CleanUp;
  cases.push_back({c, R"({"UnBlockMigrate":"CleanUp"})"});
  c = Make(K::StartSync);
  c.sync = ClusterSyncStep::Verify;
  cases.push_back({c, R"({"StartSync":"Verify"})"});
  c = Make(K::UnblockSync);
  c.sync = ClusterSyncStep::CleanUp;
  cases.push_back({c, R"({"UnblockSync":"CleanUp"})"});
  // Equality of the whole Command is checked as well as the text, so a payload that is written but
  // lost on reading is caught.
  for (const auto& [cmd, text] : cases) {
    EXPECT_EQ(ToJson(cmd), text);
    auto back = CommandFromJson(text + "\n");  // the line feed is white space to the reader
    ASSERT_TRUE(back.ok()) << text << ": " << back.status().message();
    EXPECT_TRUE(*back == cmd) << text;
  }
  // These indexes count the push_back calls above: 2 is StartInstall, 8 is StartMigrate and 11 is
  // UnblockSync. A case inserted earlier shifts them. DebugForm includes the payload, while
  // DisplayForm gives the bare kind name.
  EXPECT_EQ(DebugForm(cases[2].first), "StartInstall(DecodePackage)");
  EXPECT_EQ(DebugForm(cases[8].first), "StartMigrate(Query(\"pl\\\"r\"))");
  EXPECT_EQ(DisplayForm(cases[11].first), "UnblockSync");
}

// A form without payload may be written as a bare string or as an object whose value is null, at
// the outer level (Finish) and for a nested step (Query) alike. A value other than null, such as
// 1, is refused.
TEST(CommandJson, ReaderAcceptsNullPayloadForUnitsAndRefusesTheRest) {
  auto finish = CommandFromJson(R"({"Finish":null})");
  ASSERT_TRUE(finish.ok());
  EXPECT_EQ(finish->kind, Command::Kind::Finish);
  auto step = CommandFromJson(R"({"StartQuery":{"Query":null}})");
  ASSERT_TRUE(step.ok()) << step.status().message();
  EXPECT_EQ(step->query, QueryStep::Query);
  const std::vector<std::string> bad = {
      "",                                         // end of input
      R"("UnBlockSync")",                         // sync writes a small b
      R"({"UnblockInstall":"Finish"})",           // and the others a capital B
      R"("StartInstall")",                        // payload missing
      R"({"StartInstall":"Decode"})",             // not a step
      R"({"StartInstall":"CopyFiles","x":1})",    // two keys
      R"({"StartMigrate":"Query"})",              // Query without its keyword
      R"({"UserAction":{"DialogConfirm":{"result":"Approval","result":"Reject"}}})",  // key twice
      R"({"Finish":1})",
  };
  // Every refusal carries the same error kind, from empty input to a duplicated key, so a caller
  // can test for that kind without looking at the message.
  for (const auto& text : bad) {
    auto r = CommandFromJson(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(KindOf(r.status()), link::kLinkDecoedError) << text;
  }
  // An unknown name is answered with the list of expected ones; the first three are pinned here in
  // their order.
  auto unknown = CommandFromJson(R"("Start")");
  EXPECT_NE(unknown.status().message().find("expected one of `Finish`, `UserAction`, `StartInstall`"),
            std::string::npos)
      << unknown.status().message();
}

TEST(CommandResultJson, EveryFormWritesAndReadsBack) {
  using K = CommandResult::Kind;
  struct Case {
    CommandResult r;
    std::string text;
  };
  CommandResult ok;
  ok.kind = K::ResultMessageText;
  // The copy keeps the kind ResultMessageText, and only the message changes. The case for ok sets
  // no message at all, so a default message stands for a successful ExecuteResult.
  CommandResult err = ok;
  // The line feed in the error text must leave as the two characters \n, which keeps the JSON on
  // one line.
  err.message = CommandResultMessage::Err("from h: it\nbroke");
  CommandResult ui;
  ui.kind = K::TuiMessage;
  ui.ui = tui::TaskReport{"Copying files", 3};
  CommandResult exit_ui;
  // No ui value is set, and the default is written as "Exit".
  exit_ui.kind = K::TuiMessage;
  CommandResult query;
  query.kind = K::QueryResult;
  query.message.kind = CommandResultMessage::Kind::QueryResult;
  CommandResult migrate;
  migrate.kind = K::MigraterResult;
  migrate.message.kind = CommandResultMessage::Kind::MigraterResult;
  // An ordered_json payload keeps its keys in the order they were parsed, which the exact text
  // comparison relies on.
  migrate.message.payload = nlohmann::ordered_json::parse(R"({"Empty":[]})");
  CommandResult sync;
  sync.kind = K::SyncResult;
  sync.message.kind = CommandResultMessage::Kind::SyncResult;
  sync.message.payload = nlohmann::ordered_json::parse(R"({"VerifyResult":["/opt",[],[]]})");
  CommandResult stop;
  stop.kind = K::UserStop;
  const std::vector<Case> cases = {
      {ok, R"({"ResultMessageText":{"ExecuteResult":{"Ok":null}}})"},
      {err, R"({"ResultMessageText":{"ExecuteResult":{"Err":"from h: it\nbroke"}}})"},
      {ui, R"({"TuiMessage":{"TaskReport":{"name":"Copying files","increment":3}}})"},
      {exit_ui, R"({"TuiMessage":"Exit"})"},
      {query, R"({"QueryResult":[]})"},
      {migrate, R"({"MigraterResult":{"Empty":[]}})"},
      {sync, R"({"SyncResult":{"VerifyResult":["/opt",[],[]]}})"},
      {stop, R"("UserStop")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.r), c.text);
    auto back = CommandResultFromJson(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.status().message();
    EXPECT_EQ(back->kind, c.r.kind) << c.text;
    // Results are compared by writing the value read back once more, which covers the message and
    // payload beyond the kind checked before.
    EXPECT_EQ(ToJson(*back), c.text);
  }
  // A direct result reads like the wrapped message of the same name.
  auto wrapped = CommandResultFromJson(R"({"ResultMessageText":{"QueryResult":[]}})");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->message.kind, CommandResultMessage::Kind::QueryResult);
  // Refused in turn: Ok with a value other than null, a key that is neither Ok nor Err, and two
  // names that lack their payload.
  for (const std::string text : {R"({"ResultMessageText":{"ExecuteResult":{"Ok":1}}})",
                                 R"({"ResultMessageText":{"ExecuteResult":{"Fail":"x"}}})",
                                 R"({"ResultMessageText":"ExecuteResult"})", R"("TuiMessage")"}) {
    EXPECT_FALSE(CommandResultFromJson(text).ok()) << text;
  }
}

}  // namespace
}  // namespace qvpkg::cluster::command
