// Runs ui-sample as a program in the test's home: with the answers prepared it ends by itself and its record
// holds the frame, the form view, the scripted modal dialog, the question, the modeless dialog filled by its
// timer, and the exit; with no answers it still ends, recording what nobody answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/process.h"
#include "platform/ui/record.h"
#include "testing/home.h"

namespace {

using ::testing::PlatformHomeTest;
using platform::ui::RecordLine;

// Runs the sample to its end (bounded); returns its exit code.
uint32_t runSample() {
  auto p = platform::process::start(PlatformHomeTest::bin() + "/ui-sample", "ui-sample",
                                    platform::process::kShowNormal, false);
  EXPECT_TRUE(p.ok()) << (p ? "" : p.error().text());
  if (!p) return 999;
  if (p->wait(30000) != platform::sync::WaitResult::Object) {
    (void)p->terminate(1);
    ADD_FAILURE() << "ui-sample did not end within 30 s";
    return 998;
  }
  return p->exitCode().valueOr(997);
}

std::vector<RecordLine> record() {
  auto lines = platform::ui::readRecord(PlatformHomeTest::home() + "/ui/record");
  EXPECT_TRUE(lines.ok());
  return lines ? *lines : std::vector<RecordLine>{};
}

// "event key=value" of each line holding key, for compact comparison.
std::vector<std::string> summary(const std::vector<RecordLine>& lines) {
  std::vector<std::string> out;
  for (const RecordLine& l : lines) {
    if (l.program != "ui-sample") continue;
    std::string s = l.event;
    for (const char* key :
         {"template", "answer", "result", "text", "c2001", "c2004", "c3001", "title", "minimised", "percent"})
      if (auto v = l.field(key)) s += std::string(" ") + key + "=" + *v;
    out.push_back(s);
  }
  return out;
}

TEST(UiSampleTest, RunsUnattendedFromTheAnswersAndRecordsEverything) {
  std::filesystem::create_directories(PlatformHomeTest::home() + "/ui");
  std::filesystem::copy_file(NIMBO_UI_SAMPLE_ANSWERS, PlatformHomeTest::home() + "/ui/answers");
  EXPECT_EQ(runSample(), 0u);
  const std::vector<std::string> expected = {
      "start",
      "form-open template=100",
      "show title=Nimbo Sample minimised=false",
      "dialog-open template=200 c2001=EDIT;text= c2004=LISTBOX;items=2",
      "dialog-close template=200 result=1 c2001=EDIT;text=*** c2004=LISTBOX;items=2;sel=Beta",
      "debug text=details result=1 schedule=1 entry=1",
      "box answer=Yes text=Save the details?",
      "debug text=save yes",
      "dialog-open template=300 c3001=PROGRESS;pos=0",
      "progress percent=25",
      "progress percent=50",
      "progress percent=75",
      "progress percent=100",
      "dialog-close template=300 result=1 c3001=PROGRESS;pos=100",
      "debug text=exit name=Alice",
      "exit",
  };
  std::vector<std::string> got = summary(record());
  // Idle passes and the owner's enable/show changes around the modal dialog come in between; keep the rest.
  std::erase_if(got, [](const std::string& s) {
    return s.rfind("enable", 0) == 0 || s == "debug text=idle" ||
           (s.rfind("show", 0) == 0 && s.find("Nimbo Sample") == std::string::npos);
  });
  EXPECT_EQ(got, expected);
}

TEST(UiSampleTest, WithoutAnswersItStillEndsAndRecordsWhatWasUnanswered) {
  EXPECT_EQ(runSample(), 0u);
  int unanswered = 0;
  for (const RecordLine& l : record())
    if (l.field("answer") == "unanswered") ++unanswered;
  EXPECT_EQ(unanswered, 2);  // the details dialog and the question
}

}  // namespace
