// The failure record beside the abort flag, and the table of kinds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/IEFailure.h"
#include "platform/TProgressRec.h"
#include "platform/TStream.h"

namespace {

TEST(Failure, FirstReasonWinsAndSetsTheFlag) {
  TProgressRec p;
  EXPECT_FALSE(p.IsAborting());
  // Fail returns false even when it has just recorded the reason, so its result cannot tell a kept
  // reason from a dropped one; Failure() has to be read for that.
  EXPECT_FALSE(p.Fail(TIEFailKind::Truncated, "first"));
  EXPECT_TRUE(p.IsAborting());
  EXPECT_FALSE(p.Fail(TIEFailKind::Damaged, "second"));
  EXPECT_EQ(p.Failure().Kind, TIEFailKind::Truncated);
  EXPECT_EQ(p.Failure().Text, "first");

  // A caller's flag is the one set.
  TIEAbortFlag flag{false};
  TProgressRec q(&flag);
  (void)q.Fail(TIEFailKind::Unsupported, "x");
  EXPECT_TRUE(flag);
}

TEST(Failure, ACopyUsesItsOwnFlagWhenTheOriginalDid) {
  TProgressRec a;
  // The copy has to raise a flag of its own. If b still pointed at the flag inside a, a failure in
  // b would abort a as well.
  TProgressRec b = a;
  (void)b.Fail(TIEFailKind::Damaged, "only b");
  EXPECT_TRUE(b.IsAborting());
  EXPECT_FALSE(a.IsAborting());

  TIEAbortFlag shared{false};
  TProgressRec c(&shared);
  // With a caller's flag the copy keeps pointing at the same one, so a failure in d also stops c.
  TProgressRec d = c;
  (void)d.Fail(TIEFailKind::Damaged, "both");
  EXPECT_TRUE(c.IsAborting());
}

TEST(Failure, AStopFromOutsideIsRecordedAsAborted) {
  TIEAbortFlag flag{false};
  TProgressRec p(&flag);
  EXPECT_TRUE(ReportProgress(p, 10));
  flag = true;
  // The flag was raised without a call to Fail, so no reason exists yet. ReportProgress records
  // Aborted as it returns false.
  EXPECT_FALSE(ReportProgress(p, 20));
  EXPECT_EQ(p.Failure().Kind, TIEFailKind::Aborted);

  // A codec's own reason is not replaced by the stop it causes.
  TProgressRec q;
  (void)q.Fail(TIEFailKind::Damaged, "bad code");
  EXPECT_FALSE(ReportProgress(q, 30));
  EXPECT_EQ(q.Failure().Kind, TIEFailKind::Damaged);
}

TEST(Failure, TextsNameTheCause) {
  TProgressRec p;
  (void)p.FailTruncated(1204, 3145728, "pixel data");
  EXPECT_EQ(p.Failure().Message(), "truncated: 1,204 of 3,145,728 bytes of pixel data");
  EXPECT_EQ(IEThousands(0), "0");
  EXPECT_EQ(IEThousands(999), "999");
  EXPECT_EQ(IEThousands(1000), "1,000");
  // The sign is not counted as a digit: seven digits group as 1, 234 and 567, with the minus in
  // front.
  EXPECT_EQ(IEThousands(-1234567), "-1,234,567");
  // Without a text of its own a reason says its errno, else its kind.
  EXPECT_EQ((TIEReason{TIEFailKind::IO, {}, ENOSPC}).Message(), "No space left on device");
  EXPECT_EQ((TIEReason{TIEFailKind::UnknownFormat, {}, 0}).Message(),
            "not a readable image (unknown format or damaged data)");
}

TEST(Failure, AShortWriteCarriesTheSystemsReason) {
  // On Linux this device opens normally, but a write to it fails with ENOSPC, which gives a full
  // disk without filling one.
  TFileStream full("/dev/full", TFileMode::fmOpenReadWrite);
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  TProgressRec p;
  const char data[64] = {};
  WriteChecked(full, p, data, sizeof data);
  EXPECT_TRUE(p.IsAborting());
  EXPECT_EQ(p.Failure().Kind, TIEFailKind::IO);
  EXPECT_EQ(p.Failure().Errno, ENOSPC);
  EXPECT_EQ(p.Failure().Message(), "No space left on device");
}

TEST(Failure, AnImpossibleSizeIsRefusedWithoutThrowing) {
  TProgressRec p;
  std::vector<uint64_t> v;
  // This many 8-byte elements is beyond what a vector can hold, so a plain resize would throw.
  // Resize has to turn that into a NoMemory failure and a false result.
  EXPECT_FALSE(p.Resize(v, UINT64_MAX / 2));
  EXPECT_EQ(p.Failure().Kind, TIEFailKind::NoMemory);
  // The record already holds a failure, yet this call succeeds: the result speaks for this
  // allocation alone, not for the abort flag.
  EXPECT_TRUE(p.Resize(v, 16));
  EXPECT_EQ(v.size(), 16u);
}

TEST(Failure, WarningsAreKeptOncePerText) {
  TProgressRec p;
  p.Warn(TIEFailKind::Recovered, "premature end");
  p.Warn(TIEFailKind::Recovered, "premature end");
  p.Warn(TIEFailKind::Ignored, "bad text chunk");
  EXPECT_FALSE(p.IsAborting());
  // Three calls leave two entries in order of arrival, because the second one repeats a text
  // already kept. Warnings do not raise the abort flag.
  ASSERT_EQ(p.Outcome.Warnings.size(), 2u);
  EXPECT_EQ(p.Outcome.Warnings[1].Kind, TIEFailKind::Ignored);
}

TEST(Failure, OneRowPerKindWithDistinctJsonValues) {
  std::set<std::string> json;
  for (const TIEFailKindInfo& k : IEFailKinds()) {
    EXPECT_TRUE(json.insert(k.Json).second) << k.Json;
    // Addresses are compared, so the lookup must return the table's own row. Two rows with the
    // same kind would fail here too, as the lookup can return just one of them.
    EXPECT_EQ(&IEFailKindInfo(k.Kind), &k);
    // Failures fail the command; warnings and success do not.
    EXPECT_EQ(k.ExitStatus != 0, k.Severity == TIESeverity::Failure) << k.Json;
  }
  EXPECT_EQ(IEFailKindInfo(TIEFailKind::Recovered).Severity, TIESeverity::Warning);
  EXPECT_STREQ(IEFailKindInfo(TIEFailKind::TooLarge).Json, "too-large");
}

} // namespace
