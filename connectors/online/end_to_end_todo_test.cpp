// End to end over to-do items: the engine's synchronisation core runs the online connector (CapGate, then the
// CAP server stand-in on loopback) against MemLink's to-do list. After each run the server's tasks and the local
// records are compared field by field.
#include "connectors/online/end_to_end_fixture.h"

namespace online_test {
namespace {

constexpr int32_t kTodo = 4;
constexpr int kTaskClass = outside::nimbo::kTasks;

// Rows: title, notes, due date, completed, priority.
TEST_F(OnlineEndToEnd, ToDoItemsBothWaysThenChangesThenAFullResync) {
  pairConnectors();
  ASSERT_TRUE(fx_.seed(kUser, kTaskClass,
                       {{"SUMMARY", "Pay rent"}, {"DUE", "20250401T000000"}, {"PRIORITY", "2"}, {"Completed-Flag", "0"}})
                  .ok());
  ASSERT_TRUE(fx_.seed(kUser, kTaskClass, {{"SUMMARY", "Buy milk"}, {"PRIORITY", "3"}}).ok());
  {
    memlink::Store s = local(kTodo);
    ASSERT_TRUE(s.add({{"Title", "Call Bob"}, {"Notes", "about the car"}, {"DueDate", "20250402"}, {"Priority", "1"}}).ok());
    ASSERT_TRUE(s.add({{"Title", "Buy milk"}, {"Priority", "3"}}).ok());  // on both sides already
  }
  cvengine::sync::RunReport firstRun;
  ASSERT_EQ(runSection(kTodo, &firstRun), 0);
  const std::set<Row> first = {{"Pay rent", "", "20250401", "0", "2"},
                               {"Buy milk", "", "", "0", "3"},
                               {"Call Bob", "about the car", "20250402", "0", "1"}};
  EXPECT_EQ(serverRows(kTodo), first);
  EXPECT_EQ(localRows(kTodo), first);
  EXPECT_EQ(fx_.items(kUser, kTaskClass)->size(), 3u);
  EXPECT_EQ(firstRun.writes[0] + firstRun.writes[1], 2u) << logOf(firstRun);
  EXPECT_EQ(serverValue(kTodo, "Call Bob", "DUE"), "20250402T000000") << "a due date is sent as a date-time";

  // The service completes one and adds one; the local side changes a priority and deletes one.
  ASSERT_TRUE(fx_.editAsOtherClient(kUser, kTaskClass, serverId(kTodo, "Pay rent"), {{"Completed-Flag", "1"}}).ok());
  ASSERT_TRUE(fx_.seed(kUser, kTaskClass, {{"SUMMARY", "Water plants"}, {"PRIORITY", "4"}}).ok());
  {
    memlink::Store s = local(kTodo);
    std::string bob = localUid(kTodo, "Call Bob");
    memlink::Fields f = s.find(bob)->fields;
    f["Priority"] = "3";
    ASSERT_TRUE(s.put(bob, f).ok());
    ASSERT_TRUE(s.remove(localUid(kTodo, "Buy milk")).ok());
  }
  cvengine::sync::RunReport second;
  ASSERT_EQ(runSection(kTodo, &second), 0);
  const std::set<Row> changed = {{"Pay rent", "", "20250401", "1", "2"},
                                 {"Call Bob", "about the car", "20250402", "0", "3"},
                                 {"Water plants", "", "", "0", "4"}};
  EXPECT_EQ(serverRows(kTodo), changed);
  EXPECT_EQ(localRows(kTodo), changed);

  const size_t sent = clientChanges();
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(runSection(kTodo, &quiet), 0);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << logOf(quiet);
  EXPECT_EQ(clientChanges(), sent);

  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport resync;
  ASSERT_EQ(runSection(kTodo, &resync), 0);
  EXPECT_EQ(resync.read[0], 3u) << "the service's tasks are read again in full";
  EXPECT_EQ(resync.writes[0] + resync.writes[1], 0u) << "the links are re-attached, nothing rewritten\n" << logOf(resync);
  EXPECT_EQ(serverRows(kTodo), changed);
  EXPECT_EQ(localRows(kTodo), changed);
  EXPECT_EQ(fx_.items(kUser, kTaskClass)->size(), 3u);
  EXPECT_EQ(local(kTodo).liveCount(), 3u);

  // A local to-do without a priority: the service holds priorities 1 to 4 only, and the cleansing gives it the
  // lowest. A later full resynchronisation pairs the two records again and duplicates nothing.
  {
    memlink::Store s = local(kTodo);
    ASSERT_TRUE(s.add({{"Title", "Sweep"}}).ok());
  }
  cvengine::sync::RunReport sweep;
  ASSERT_EQ(runSection(kTodo, &sweep), 0);
  EXPECT_EQ(serverValue(kTodo, "Sweep", "PRIORITY"), "4");
  EXPECT_EQ(localValue(kTodo, "Sweep", "Priority"), "");
  ASSERT_TRUE(fx_.faults().add("fault cap.instance 1 status=28").ok());
  cvengine::sync::RunReport again;
  ASSERT_EQ(runSection(kTodo, &again), 0);
  EXPECT_EQ(again.writes[0] + again.writes[1], 0u) << logOf(again);
  EXPECT_EQ(fx_.items(kUser, kTaskClass)->size(), 4u);
  EXPECT_EQ(local(kTodo).liveCount(), 4u);
  EXPECT_EQ(localValue(kTodo, "Sweep", "Priority"), "");
}

}  // namespace
}  // namespace online_test
