// The progress meter: fraction arithmetic, the no-increase rule, resets and
// the polling callback.
#include "flash_fixture.h"

namespace flashtests {
namespace {

// Feeds positions and totals to the progress meter and checks which of them reach the registered
// callback, and as what fraction of the scale. The meter keeps its last fraction between calls and
// passes on only a higher one, until an update with position and total both 0 resets it. That
// state outlives a test, so SetUp registers the recording callback, resets the meter and then
// empties the record, in that order because the reset is itself recorded. The later tests put
// progress_store in the callback's place and read back what it kept.
class ProgressTest : public ::testing::Test {
protected:
  void SetUp() override {
    lib_verbosity = 0;
    progress_set_callback(1000, record_progress);
    progress_update(0, 0);
    progress_calls().clear();
  }
  void TearDown() override {
    progress_set_callback(100, nullptr);
    lib_verbosity = 0;
  }
};

// The fraction is position * scale / total in 32 bits, truncated. At 16 MiB the total shifts to
// 16384, so 17 KiB gives 17000 / 16384 = 1 and one byte less gives 16000 / 16384 = 0. In the cut
// product, 0x500000 * 1000 loses 2^32 and leaves 947912704, which over 0x3FFFFF is 226.
struct FractionCase {
  const char *what;
  uint32_t scale;
  uint32_t total;
  uint32_t position;
  uint32_t fraction; // 0: no call expected
};

// Expected values worked out by hand from 32-bit arithmetic, with totals
// above 0x3FFFFF shifted right by 10 bits first.
const FractionCase kFractionCases[] = {
    {"16 MiB: below 17 KiB", 1000, 0x1000000, 17 * 1024 - 1, 0},
    {"16 MiB: 17 KiB", 1000, 0x1000000, 17 * 1024, 1},
    {"16 MiB: below 1 KiB shifts to 0", 1000, 0x1000000, 1023, 0},
    {"16 MiB: whole", 1000, 0x1000000, 0x1000000, 1000},
    {"4 MiB: below 5 KiB", 1000, 0x400000, 5 * 1024 - 1, 0},
    {"4 MiB: 5 KiB", 1000, 0x400000, 5 * 1024, 1},
    {"4 MiB shifts, 4195 gives 0", 1000, 0x400000, 4195, 0},
    {"0x3FFFFF does not shift, 4195 gives 1", 1000, 0x3FFFFF, 4195, 1},
    {"0x3FFFFF: whole", 1000, 0x3FFFFF, 0x3FFFFF, 1000},
    {"largest total", 1000, 0xFFFFFFFF, 0xFFFFFFFF, 1000},
    {"scale 1024 at 0x3FFFFF", 1024, 0x3FFFFF, 0x3FFFFF, 1024},
    {"truncating division", 100, 3, 2, 66},
    {"product cut to 32 bits", 1000, 0x3FFFFF, 0x500000, 226},
    {"above the scale", 1000, 40, 64, 1600},
    {"position 0", 1000, 100, 0, 0},
};

TEST_F(ProgressTest, FractionsFromFreshReset) {
  for (const FractionCase &c : kFractionCases) {
    SCOPED_TRACE(c.what);
    progress_set_callback(c.scale, record_progress);
    // Without this reset, a case with a lower fraction than the one before it would be silent.
    progress_update(0, 0);
    progress_calls().clear();
    progress_update(c.position, c.total);
    if (c.fraction == 0) {
      EXPECT_TRUE(progress_calls().empty());
    } else {
      // The position arrives as it was given, even where the arithmetic used its shifted form.
      EXPECT_EQ(progress_calls(),
                (std::vector<ProgressCall>{{c.fraction, c.position}}));
    }
  }
}

TEST_F(ProgressTest, OnlyIncreasesArePassedOnUntilTheNextReset) {
  progress_set_callback(100, record_progress);
  progress_update(10, 100);   // 10
  progress_update(10, 100);   // same
  progress_update(5, 100);    // lower
  // 109 * 100 / 1000 truncates to 10; fractions are compared, not positions or totals.
  progress_update(109, 1000); // 10 again, another total
  progress_update(11, 100);
  // Each reset is passed on, even the second, where the fraction does not change. After it 5
  // counts as an increase again.
  progress_update(0, 0);
  progress_update(0, 0);
  progress_update(5, 100);
  EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{
                                  {10, 10}, {11, 11}, {0, 0}, {0, 0}, {5, 5}}));
}

TEST_F(ProgressTest, NewScaleKeepsTheLastReportedFraction) {
  progress_update(500, 1000); // 500 at scale 1000
  // Registering a callback does not reset the meter: the 500 stays and is compared with fractions
  // of the new scale, so a change of scale needs a reset to be heard from at once.
  progress_set_callback(100, record_progress);
  progress_update(60, 100);  // 60 is no increase over 500
  progress_update(100, 100); // nor is 100
  progress_update(0, 0);
  progress_update(60, 100);
  EXPECT_EQ(progress_calls(),
            (std::vector<ProgressCall>{{500, 500}, {0, 0}, {60, 60}}));
}

TEST_F(ProgressTest, AdvancesWithoutACallback) {
  // With no callback the meter still remembers 300, so once one is registered 301 is the first
  // fraction to get through.
  progress_set_callback(1000, nullptr);
  progress_update(300, 1000);
  progress_set_callback(1000, record_progress);
  progress_update(200, 1000);
  progress_update(300, 1000);
  progress_update(301, 1000);
  EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{301, 301}}));
}

TEST_F(ProgressTest, TotalZeroWithAPositionIsIgnored) {
  // A total of 0 means a reset only together with position 0; otherwise there is nothing to divide
  // by and the call changes nothing.
  progress_update(5, 0);
  progress_update(0xFFFFFFFF, 0);
  EXPECT_TRUE(progress_calls().empty());
  // Nor did it count as a report or a reset.
  progress_update(1, 1000);
  EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{1, 1}}));
}

TEST_F(ProgressTest, StoreKeepsTheLastValuesAndResetClearsThem) {
  progress_set_callback(1000, progress_store);
  progress_update(250, 1000);
  progress_update(100, 1000); // no increase: stored values stay
  EXPECT_EQ(progress_get_fraction(), 250u);
  EXPECT_EQ(progress_get_position(), 250u);
  // This total is just above 0x3FFFFF, so both values are shifted: 2048 * 1000 / 4096 = 500. The
  // stored position stays unshifted.
  progress_update(0x200000, 0x400000); // shifted form
  EXPECT_EQ(progress_get_fraction(), 500u);
  EXPECT_EQ(progress_get_position(), 0x200000u);
  progress_update(0, 0);
  EXPECT_EQ(progress_get_fraction(), 0u);
  EXPECT_EQ(progress_get_position(), 0u);

  // The reset clears them whichever callback is registered.
  progress_store(7, 9);
  progress_set_callback(1000, record_progress);
  // progress_store is not registered here, so the 7 and 9 must be cleared by the update itself.
  progress_update(0, 0);
  EXPECT_EQ(progress_get_fraction(), 0u);
  EXPECT_EQ(progress_get_position(), 0u);
}

TEST_F(ProgressTest, StorePrintsItsTraceAtDebugLevel) {
  struct Case {
    int verbosity;
    uint32_t fraction;
    uint32_t position;
    const char *printed;
  };
  // The fraction is read as thousandths and printed as a percentage with one decimal, 505 as 50.5,
  // with no cap at 100. Level 2 is the lowest that prints.
  const Case cases[] = {
      {2, 505, 0x1234, "progress: 00001234 (50.5%)\n"},
      {2, 7, 0xABCDEF01, "progress: abcdef01 (0.7%)\n"},
      {2, 1000, 0, "progress: 00000000 (100.0%)\n"},
      {2, 999, 0x10, "progress: 00000010 (99.9%)\n"},
      {3, 1600, 64, "progress: 00000040 (160.0%)\n"},
      {1, 505, 0x1234, ""},
      {0, 505, 0x1234, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.printed);
    lib_verbosity = c.verbosity;
    int result = -1;
    Output output =
        capture([&] { result = progress_store(c.fraction, c.position); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, c.printed);
    EXPECT_EQ(output.err, "");
    // The values are stored at each level, whether or not a line is printed.
    EXPECT_EQ(progress_get_fraction(), c.fraction);
    EXPECT_EQ(progress_get_position(), c.position);
  }
}

TEST_F(ProgressTest, StoreTracesThroughTheMeter) {
  lib_verbosity = 2;
  progress_set_callback(1000, progress_store);
  // The reset reaches the callback as well, so the trace opens with a zero line.
  Output output = capture([] {
    progress_update(0, 0);
    progress_update(0x800, 0x1000);
  });
  EXPECT_EQ(output.out, "progress: 00000000 (0.0%)\n"
                        "progress: 00000800 (50.0%)\n");
}

} // namespace
} // namespace flashtests
