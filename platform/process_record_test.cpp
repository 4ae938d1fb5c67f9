/*
 * Exercises process records against real child processes: one still sleeping, whose pid and start
 * time stay fixed during the test, and one already ended and waited for, whose pid names nothing.
 * The first test alters one field of a true record at a time, or replaces one of the reader's two
 * lookups, and checks both the verdict and its text. The second takes a record through the file
 * and back, then checks that a failed recording removes the file and that malformed texts give no
 * record.
 */
#include "platform/process_record.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

// The judgement reads the boot before the process: a record of another boot is stale even when
// whoever holds the pid now is hidden from us. Another start time is stale whatever boot the
// record is of; only what the record cannot settle is undecided.
TEST(ProcessRecordTest, JudgedByTheBootFirstThenTheStartTime) {
  testing::TempDir dir;
  auto child = testing::startChild("sleep", {"300"}, dir.path());
  const pid_t pid = child.pid();
  // Waiting for this child reaps it, so looking up its start time fails with ESRCH, the one error
  // judged as gone and not as undecided.
  auto gone = testing::startChild("true", {}, dir.path());
  const pid_t gonePid = gone.pid();
  ASSERT_TRUE(gone.wait());

  const ProcessRecord recorded = recordProcess(pid).value();
  EXPECT_EQ(recorded.bootId, bootId().value());
  EXPECT_EQ(recorded.startTicks, processStartTicks(pid).value());
  ProcessRecord otherBoot = recorded;
  otherBoot.bootId = "00000000-0000-0000-0000-000000000000";
  ProcessRecord otherStart = recorded;
  // The start times are compared for equality, with no tolerance, so a single tick makes it
  // another process.
  otherStart.startTicks += 1;
  // Only the pid differs from the true record: the boot id still matches, so the judgement gets
  // past the boot check to the process lookup.
  ProcessRecord goneRecord = recorded;
  goneRecord.pid = gonePid;

  // Only the start time lookup is replaced; the boot id is still the real one, so a record of
  // another boot is settled before this error can matter.
  ProcessReader hidden;
  hidden.startTicks = [](pid_t p) -> common::Result<std::uint64_t> {
    return common::fail(common::Error::fromErrno(fmt::format("/proc/{}/stat", p), EACCES));
  };
  // The start time is still read for real here: a differing one settles the case without a boot
  // id, an equal one leaves it undecided.
  ProcessReader noBoot;
  noBoot.boot = []() -> common::Result<std::string> {
    return common::fail(common::Error::fromErrno("boot_id", EACCES));
  };
  const ProcessReader real;

  struct Case {
    std::string name;
    // References, so the records and readers above must outlive the table.
    const ProcessRecord& record;
    const ProcessReader& reader;
    RecordMatch match;
    std::string why;
  };
  const Case cases[] = {
      {"as recorded", recorded, real, RecordMatch::Same, ""},
      {"another boot", otherBoot, real, RecordMatch::Other,
       fmt::format("pid {} was recorded before a reboot", pid)},
      {"another boot, the pid hidden now", otherBoot, hidden, RecordMatch::Other,
       fmt::format("pid {} was recorded before a reboot", pid)},
      {"another start time", otherStart, real, RecordMatch::Other,
       fmt::format("pid {} started at tick {}, not at the recorded {}", pid, recorded.startTicks,
                   otherStart.startTicks)},
      {"another start time, the boot id unreadable", otherStart, noBoot, RecordMatch::Other,
       fmt::format("pid {} started at tick {}, not at the recorded {}", pid, recorded.startTicks,
                   otherStart.startTicks)},
      {"gone", goneRecord, real, RecordMatch::Other, fmt::format("pid {} is gone", gonePid)},
      {"hidden in the recorded boot", recorded, hidden, RecordMatch::Undecided,
       fmt::format("pid {0} cannot be looked at: /proc/{0}/stat: permission denied", pid)},
      {"the boot id unreadable", recorded, noBoot, RecordMatch::Undecided,
       "the boot id cannot be read: boot_id: permission denied"},
  };
  for (const Case& c : cases) {
    const RecordJudgement j = judgeRecorded(c.record, c.reader);
    EXPECT_EQ(j.match, c.match) << c.name;
    EXPECT_EQ(j.why, c.why) << c.name;
  }
}

TEST(ProcessRecordTest, WrittenAndReadBackMalformedReadsAsNone) {
  testing::TempDir dir;
  auto child = testing::startChild("sleep", {"300"}, dir.path());
  const std::string path = dir / "p.json";
  ASSERT_TRUE(writeProcessRecord(common::leafOf(path), child.pid()));
  // The child must still be running here, since the expected record is taken from it afresh.
  EXPECT_EQ(readProcessRecord(path), recordProcess(child.pid()).value());
  EXPECT_EQ(testing::fileMode(path), 0644);

  // A process that is gone leaves no record, not even the one there was.
  auto gone = testing::startChild("true", {}, dir.path());
  ASSERT_TRUE(gone.wait());
  EXPECT_FALSE(writeProcessRecord(common::leafOf(path), gone.pid()));
  EXPECT_FALSE(common::lexists(path));

  // The array stops at the object check, a missing key at the key search, pid 0 at the range
  // check, and the quoted pid at the typed read.
  for (const char* text : {"", "[]", R"({"pid": 7, "startTicks": 1})",
                           R"({"bootId": "b", "pid": 0, "startTicks": 1})",
                           R"({"bootId": "", "pid": 7, "startTicks": 1})",
                           R"({"bootId": "b", "pid": 7})",
                           R"({"bootId": "b", "pid": "7", "startTicks": 1})"}) {
    ASSERT_TRUE(common::writeFileMode(path, text, 0644));
    EXPECT_EQ(readProcessRecord(path), std::nullopt) << text;
  }
}

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::platform
