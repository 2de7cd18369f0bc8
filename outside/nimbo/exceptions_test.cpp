// Exceptions of repeating appointments in the CAP server stand-in: rows under their series' id keyed by the
// occurrence's date, fetched under that id with their series, changed by the client's Modify or Add that carries
// N-EXCEPTFLAG, and dropped with their series or when a series edit's RDATE no longer lists them. The replies are read
// with a small walker of the message framing, independent of the server's codec.
#include <gtest/gtest.h>

#include "outside/nimbo/fixture.h"
#include "outside/nimbo/handler.h"

namespace outside::nimbo::exceptions_test {
namespace {

constexpr int kCls = kAppointments;

// One message of a reply: a status (status byte, answered operation, the ids it names) or a record.
struct Reply {
  int op = 0;
  int status = -1, answered = -1;
  std::string id, secondId;  // a status's item id and AddStatus' second id; a record's id
  int64_t cn = 0;
  std::string data;
};

uint32_t be32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < s.size(); ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Walks the framing: operation byte, big-endian length, payload. Item statuses (answering 1, 2, 4) name an S8
// id; an AddStatus then an S8 second id and a number; a ModifyStatus a number. Records: number, S8 id, data.
std::vector<Reply> walk(const std::string& bytes) {
  std::vector<Reply> out;
  size_t pos = 0;
  while (pos + 5 <= bytes.size()) {
    Reply r;
    r.op = static_cast<uint8_t>(bytes[pos]);
    const size_t len = be32At(bytes, pos + 1);
    const std::string p = bytes.substr(pos + 5, len);
    pos += 5 + len;
    auto s8 = [&](size_t& at) {
      const size_t n = at < p.size() ? static_cast<uint8_t>(p[at]) : 0;
      std::string v = p.substr(std::min(at + 1, p.size()), n);
      at += 1 + n;
      return v;
    };
    if (r.op == 0 && p.size() >= 2) {
      r.status = static_cast<uint8_t>(p[0]);
      r.answered = static_cast<uint8_t>(p[1]);
      size_t at = 2;
      if (r.answered == 1 || r.answered == 2 || r.answered == 4) r.id = s8(at);
      if (r.answered == 1 && at < p.size()) r.secondId = s8(at);
      if ((r.answered == 1 || r.answered == 4) && at + 4 <= p.size()) r.cn = be32At(p, at);
    } else if (r.op == 1 || r.op == 2 || r.op == 4) {
      r.cn = be32At(p, 0);
      size_t at = 4;
      r.id = s8(at);
      r.data = p.substr(std::min(at, p.size()));
    }
    out.push_back(r);
  }
  return out;
}

wire::Message offer() {
  wire::Message m;
  m.op = wire::kOfferClientDeltas;
  m.client = "Nimbo Desktop Client";
  m.classCode = std::string(1, static_cast<char>(kCls));
  return m;
}
wire::Message change(uint8_t op, std::string id, std::string data = {}) {
  wire::Message m;
  m.op = op;
  m.id = std::move(id);
  m.cn = 1;
  m.data = std::move(data);
  return m;
}
wire::Message fetch(int32_t since) {
  wire::Message m = offer();
  m.op = wire::kGetServerDeltas;
  m.since = since;
  return m;
}

class NimboExceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.status().ok()) << fx.status().error().text();
    ASSERT_TRUE(fx.addAccount("Ann", "pw").ok());
    seedSeries();
  }
  // A weekly series with two exceptions.
  void seedSeries() {
    auto s = fx.seed("Ann", kCls, {{"SUMMARY", "Yoga"}, {"DTSTART", "20250305T180000"},
                                   {"RRULE", "FREQ=WEEKLY;BYDAY=WE"}, {"EXDATE", "20250319T180000"}});
    ASSERT_TRUE(s.ok());
    series = *s;
    // 19 March moved to 20 March; 26 March an hour later.
    ASSERT_TRUE(fx.seedException("Ann", kCls, series, "20250320",
                                 {{"SUMMARY", "Yoga"}, {"DTSTART", "20250320T180000"}, {"N-BASEID", series}})
                    .ok());
    ASSERT_TRUE(fx.seedException("Ann", kCls, series, "20250326", {{"SUMMARY", "Yoga"}, {"DTSTART", "20250326T190000"}})
                    .ok());
  }

  std::vector<Reply> answer(std::vector<wire::Message> messages) {
    auto a = answerMessages(fx, messages, "Ann");
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? walk(a->whole()) : std::vector<Reply>();
  }
  // The instances (series: "") of a fetch's records after its status, in order, with their operation.
  std::vector<std::string> fetched(int32_t since) {
    std::vector<std::string> out;
    for (const Reply& r : answer({fetch(since)})) {
      if (r.op == 0) continue;
      EXPECT_EQ(r.id, series);
      const size_t flag = r.data.find("\"N-EXCEPTFLAG\":\"");
      out.push_back(std::to_string(r.op) + ":" + (flag == std::string::npos ? "" : r.data.substr(flag + 16, 8)));
    }
    return out;
  }
  std::vector<std::string> liveInstances() {
    std::vector<std::string> out;
    for (const Item& e : fx.exceptionsOf("Ann", kCls, series).valueOr({})) out.push_back(e.instance);
    return out;
  }

  Fixture fx;
  std::string series;
};

TEST_F(NimboExceptions, ExceptionsAreRowsUnderTheSeriesAndTravelWithIt) {
  auto all = fx.items("Ann", kCls);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].serverId, series);
  EXPECT_EQ((*all)[1].instance, "20250320");
  EXPECT_EQ((*all)[1].pairs, (std::vector<Pair>{{"SUMMARY", "Yoga"}, {"DTSTART", "20250320T180000"},
                                                {"N-EXCEPTFLAG", "20250320"}}))
      << "N-BASEID is the row's key, N-EXCEPTFLAG its date";
  EXPECT_EQ(fetched(0), (std::vector<std::string>{"1:", "1:20250320", "1:20250326"}));

  // The dump keeps the instance, and a load of it gives the same rows back.
  const std::string text = fx.dump();
  EXPECT_NE(text.find("item Ann 1 " + series + " instance=20250320 created="), std::string::npos) << text;
  ASSERT_TRUE(fx.load(text).ok());
  EXPECT_EQ(fx.items("Ann", kCls).valueOr({}), *all);
  EXPECT_EQ(fx.load("item Ann 1 S1-0001 instance=2025-03-20 created=1 cn=1\n").error().code, platform::errc::kBadFormat);

  // A change to the series carries its exceptions along at its number, placed as the setting asks; an exception
  // changed alone travels alone.
  const int64_t before = *fx.currentCn("Ann", kCls);
  ASSERT_TRUE(fx.editAsOtherClient("Ann", kCls, series, {{"SUMMARY", "Yoga class"}}).ok());
  EXPECT_EQ(fetched(static_cast<int32_t>(before)), (std::vector<std::string>{"4:", "4:20250320", "4:20250326"}));
  ASSERT_TRUE(fx.settings().set(kSettingFetchSeries, "last").ok());
  EXPECT_EQ(fetched(static_cast<int32_t>(before)), (std::vector<std::string>{"4:20250320", "4:20250326", "4:"}));
  ASSERT_TRUE(fx.settings().set(kSettingFetchSeries, "middle").ok());
  auto refused = answerMessages(fx, {fetch(0)}, "Ann");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, platform::errc::kBadParameter);
  ASSERT_TRUE(fx.settings().set(kSettingFetchSeries, "first").ok());
  const int64_t later = *fx.currentCn("Ann", kCls);
  ASSERT_TRUE(fx.editException("Ann", kCls, series, "20250326", {{"DESCRIPTION", "bring a mat"}}).ok());
  EXPECT_EQ(fetched(static_cast<int32_t>(later)), (std::vector<std::string>{"4:20250326"}));

  // A deleted exception is never sent itself: its series is, with the exceptions it keeps.
  const int64_t third = *fx.currentCn("Ann", kCls);
  ASSERT_TRUE(fx.deleteException("Ann", kCls, series, "20250326").ok());
  EXPECT_EQ(fetched(static_cast<int32_t>(third)), (std::vector<std::string>{"4:", "4:20250320"}));
  EXPECT_EQ(fx.deleteException("Ann", kCls, series, "20250326").error().code, platform::errc::kNotFound);

  // Deleting the series deletes its exceptions; a fetch reports one Delete.
  const int64_t fourth = *fx.currentCn("Ann", kCls);
  ASSERT_TRUE(fx.deleteAsOtherClient("Ann", kCls, series).ok());
  EXPECT_TRUE(liveInstances().empty());
  EXPECT_EQ(fetched(static_cast<int32_t>(fourth)), (std::vector<std::string>{"2:"}));
  EXPECT_EQ(fx.seedException("Ann", kCls, series, "20250402", {{"SUMMARY", "x"}}).error().code,
            platform::errc::kNotFound);
}

TEST_F(NimboExceptions, SeriesEditsKeepTheExceptionsTheyListAndSeedingChecksItsInput) {
  const struct {
    const char* what;
    std::vector<Pair> edit;
    std::vector<std::string> kept;
  } rows[] = {
      {"no dates named: all kept", {{"SUMMARY", "Yoga class"}}, {"20250320", "20250326"}},
      {"RDATE lists one", {{"RDATE", "20250326T190000"}}, {"20250326"}},
      {"RDATE emptied", {{"RDATE", ""}}, {}},
      {"EXDATE naming an exception's day: kept, it stands in for that occurrence",
       {{"EXDATE", "20250319T180000,20250326T180000"}}, {"20250320", "20250326"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    seedSeries();
    ASSERT_TRUE(fx.editAsOtherClient("Ann", kCls, series, row.edit).ok());
    EXPECT_EQ(liveInstances(), row.kept);
  }
  EXPECT_EQ(fx.seedException("Ann", kCls, series, "2025032", {{"SUMMARY", "x"}}).error().code,
            platform::errc::kBadParameter);
  EXPECT_EQ(fx.seedException("Ann", kCls, series, "2025-03-2", {{"SUMMARY", "x"}}).error().code,
            platform::errc::kBadParameter);
  EXPECT_EQ(fx.seedException("Ann", kCls, "S1-9999", "20250402", {{"SUMMARY", "x"}}).error().code,
            platform::errc::kNotFound);
  EXPECT_EQ(fx.deleteException("Ann", kCls, series, "").error().code, platform::errc::kNotFound);
}

TEST_F(NimboExceptions, ClientChangesCarryingTheExceptionMarkLandOnTheExceptionRow) {
  const std::string mark = "\"N-EXCEPTFLAG\":\"20250320\";\"N-BASEID\":\"" + series + "\";";
  auto replies = answer({offer(),
                         // The moved occurrence's notes, then a new exception on 2 April.
                         change(wire::kModify, series, "\"DESCRIPTION\":\"mat\";\"PRIORITY\":\"\";" + mark),
                         change(wire::kModify, series,
                                "\"SUMMARY\":\"Yoga\";\"DTSTART\":\"20250402T200000\";\"N-EXCEPTFLAG\":\"20250402\";"
                                "\"N-BASEID\":\"" + series + "\";"),
                         // An exception under no live series, and one without a date.
                         change(wire::kModify, "S1-9999", "\"SUMMARY\":\"x\";\"N-EXCEPTFLAG\":\"20250320\";"),
                         change(wire::kModify, series, "\"SUMMARY\":\"x\";\"N-EXCEPTFLAG\":\"\";"),
                         // An Add placed under the series, and one whose series id is empty: an appointment of its own.
                         change(wire::kAdd, "{A}",
                                "\"SUMMARY\":\"Yoga\";\"N-EXCEPTFLAG\":\"20250409\";\"N-BASEID\":\"" + series + "\";"),
                         change(wire::kAdd, "{B}", "\"SUMMARY\":\"Alone\";\"N-EXCEPTFLAG\":\"20250416\";\"N-BASEID\":\"\";")});
  ASSERT_EQ(replies.size(), 7u);
  const int kOk = 0, kUnknown = 2;
  const int statuses[] = {kOk, kOk, kUnknown, kUnknown, kOk, kOk};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i + 1].status, statuses[i]);
  }
  EXPECT_EQ(replies[5].secondId, series) << "an exception's Add is answered with its series' id";
  auto moved = fx.item("Ann", kCls, series, "20250320");
  ASSERT_TRUE(moved.ok() && *moved);
  EXPECT_EQ((*moved)->pairs, (std::vector<Pair>{{"SUMMARY", "Yoga"}, {"DTSTART", "20250320T180000"},
                                                {"N-EXCEPTFLAG", "20250320"}, {"DESCRIPTION", "mat"}}));
  EXPECT_EQ((*moved)->cn, replies[1].cn);
  EXPECT_EQ(liveInstances(), (std::vector<std::string>{"20250320", "20250326", "20250402", "20250409"}));
  auto alone = fx.item("Ann", kCls, replies[6].secondId);
  ASSERT_TRUE(alone.ok() && *alone);
  EXPECT_EQ((*alone)->pairs, (std::vector<Pair>{{"SUMMARY", "Alone"}})) << "no marks left on a record of its own";
  auto seriesRow = fx.item("Ann", kCls, series);
  EXPECT_EQ((*seriesRow)->pairs.front(), (Pair{"SUMMARY", "Yoga"})) << "the series itself is untouched";

  // The client deletes the series: its exceptions go with it.
  replies = answer({offer(), change(wire::kDelete, series)});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].status, kOk);
  EXPECT_TRUE(liveInstances().empty());
}

// A store written before exceptions had rows of their own opens with its items kept.
TEST(NimboExceptionsStore, OldStoreGainsTheInstanceColumnAndKeepsItsItems) {
  {
    auto c = Control::open(platform::Home::current(), "nimbo");
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_TRUE(c->db()
                    .exec("CREATE TABLE items(user TEXT NOT NULL, class INTEGER NOT NULL, server_id TEXT NOT NULL,"
                          " created_cn INTEGER NOT NULL, cn INTEGER NOT NULL, deleted INTEGER NOT NULL,"
                          " pairs BLOB NOT NULL, PRIMARY KEY(user, class, server_id));"
                          "CREATE INDEX items_by_cn ON items(user, class, cn);"
                          "INSERT INTO items VALUES ('Ann', 1, 'S1-0001', 110, 110, 0, '\"SUMMARY\":\"Old\";');")
                    .ok());
  }
  Fixture fx;
  ASSERT_TRUE(fx.status().ok()) << fx.status().error().text();
  auto old = fx.item("Ann", kCls, "S1-0001");
  ASSERT_TRUE(old.ok() && *old);
  EXPECT_EQ((*old)->pairs, (std::vector<Pair>{{"SUMMARY", "Old"}}));
  EXPECT_TRUE(fx.seedException("Ann", kCls, "S1-0001", "20250320", {{"SUMMARY", "Moved"}}).ok());
}

}  // namespace
}  // namespace outside::nimbo::exceptions_test
