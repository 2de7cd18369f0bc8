// End to end over notes: the engine's synchronisation core runs the online connector (CapGate, then the CAP
// server stand-in on loopback) against MemLink's notepad. After each run the server's notes and the local
// records are compared by their text.
#include "connectors/online/end_to_end_fixture.h"

namespace online_test {
namespace {

constexpr int32_t kNotepad = 6;
constexpr int kNoteClass = outside::nimbo::kNotes;

// Each property of every stored note once (the note's text is one split field of three rows on the
// connector's side), and no modification date the local side never had.
void expectEachPairOnceAndNoMadeUpDate(const std::vector<outside::nimbo::Item>& items) {
  for (const auto& item : items) {
    SCOPED_TRACE(item.serverId);
    std::map<std::string, int> perName;
    for (const auto& p : item.pairs) ++perName[p.name];
    for (const auto& [name, n] : perName) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(perName.count("LAST-MODIFIED"), 0u);
  }
}

TEST_F(OnlineEndToEnd, NotesBothWaysThenChangesThenAFullResync) {
  pairConnectors();
  ASSERT_TRUE(fx_.seed(kUser, kNoteClass, {{"BODY", "Gate code 4711"}}).ok());
  ASSERT_TRUE(fx_.seed(kUser, kNoteClass, {{"BODY", "Packing list"}}).ok());
  {
    memlink::Store s = local(kNotepad);
    ASSERT_TRUE(s.add({{"Body", "Books to read"}}).ok());
    ASSERT_TRUE(s.add({{"Body", "Packing list"}}).ok());  // on both sides already
  }
  cvengine::sync::RunReport firstRun;
  ASSERT_EQ(runSection(kNotepad, &firstRun), 0);
  const std::set<Row> first = {{"Gate code 4711"}, {"Packing list"}, {"Books to read"}};
  EXPECT_EQ(serverRows(kNotepad), first);
  EXPECT_EQ(localRows(kNotepad), first);
  EXPECT_EQ(firstRun.writes[0] + firstRun.writes[1], 2u) << logOf(firstRun);
  expectEachPairOnceAndNoMadeUpDate(*fx_.items(kUser, kNoteClass));

  // A note of several lines from the local side, a change on the service (both texts now start with a blank
  // line, which each side keeps), a deletion on each side.
  const std::string gate = serverId(kNotepad, "Gate code 4711");
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kNoteClass, gate, {{"BODY", "\r\nGate code 0815"}}).ok());
  ASSERT_TRUE(fx_.deleteAsOtherClient(kUser, kNoteClass, serverId(kNotepad, "Packing list")).ok());
  {
    memlink::Store s = local(kNotepad);
    ASSERT_TRUE(s.remove(localUid(kNotepad, "Books to read")).ok());
    ASSERT_TRUE(s.add({{"Body", "\r\nRecipe\r\nflour\r\neggs"}}).ok());
  }
  cvengine::sync::RunReport second;
  ASSERT_EQ(runSection(kNotepad, &second), 0);
  EXPECT_EQ(localRows(kNotepad), (std::set<Row>{{"\r\nGate code 0815"}, {"\r\nRecipe\r\nflour\r\neggs"}}));
  auto items = fx_.items(kUser, kNoteClass);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  std::set<std::string> bodies;
  for (const auto& row : serverRows(kNotepad)) bodies.insert(row[0]);
  EXPECT_TRUE(bodies.count("\r\nGate code 0815"));
  EXPECT_EQ(bodies.count("\r\nRecipe\r\nflour\r\neggs") + bodies.count("\nRecipe\nflour\neggs"), 1u)
      << "the lines of a note arrive whole";
  expectEachPairOnceAndNoMadeUpDate(*items);

  const size_t sent = clientChanges();
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(runSection(kNotepad, &quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(clientChanges(), sent);

  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport resync;
  ASSERT_EQ(runSection(kNotepad, &resync), 0);
  EXPECT_EQ(resync.read[0], 2u);
  EXPECT_EQ(resync.writes[0] + resync.writes[1], 0u) << "the links are re-attached, nothing rewritten\n" << logOf(resync);
  EXPECT_EQ(fx_.items(kUser, kNoteClass)->size(), 2u);
  EXPECT_EQ(local(kNotepad).liveCount(), 2u);
  EXPECT_EQ(localRows(kNotepad), (std::set<Row>{{"\r\nGate code 0815"}, {"\r\nRecipe\r\nflour\r\neggs"}}));
}

}  // namespace
}  // namespace online_test
