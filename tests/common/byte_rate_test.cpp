/*
 * Checks parseByteRate from both sides: texts that must give an exact byte count, and texts that
 * must give an exact error message. Both tables run through a loop that names the text in its
 * failure output. A rate other than zero has to lie between 1K and 1024G, both ends included,
 * while "off" and zero read as 0.
 */
#include "common/byte_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmora {
namespace {

TEST(ByteRate, ReadsNumbersWithTheirOneThousandTwentyFourBasedUnits) {
  struct Case {
    std::string text;
    int64_t bytesPerSecond;
  };
  // Fractions are scaled by the unit: 2.5M is 2.5 * 1048576 = 2621440, and 1.25K is 1280.
  const Case cases[] = {
      {"800K", 800 * 1024},
      {"800k", 800 * 1024},
      {"2.5M", 2621440},
      {"4M", 4 * 1024 * 1024},
      {"1g", 1024LL * 1024 * 1024},
      {"1.5G", 1610612736},
      {"65536", 65536},
      {"65536B", 65536},
      {"1K", 1024},
      {"1024", 1024},
      {"1.25K", 1280},
      {"1024G", 1024LL * 1024 * 1024 * 1024},
      {"off", 0},
      {"OFF", 0},
      {"0", 0},
      {"0K", 0},
  };
  for (const Case& c : cases) {
    auto rate = parseByteRate(c.text);
    ASSERT_TRUE(rate.has_value()) << c.text << ": " << rate.error().message();
    EXPECT_EQ(*rate, c.bytesPerSecond) << c.text;
  }
}

TEST(ByteRate, RefusesWhatIsNotARateOrIsTooSmallOrTooLarge) {
  const std::string notARate = "must be a rate in bytes per second such as 800K or 2.5M (K = 1024), or off, not ";
  struct Case {
    std::string text;
    std::string error;
  };
  // The last three are well formed but out of range, so their message names the bound: 0.5K is 512
  // bytes, under 1024.
  const Case cases[] = {
      {"", notARate + "\"\""},
      {"fast", notARate + "\"fast\""},
      {"-1K", notARate + "\"-1K\""},
      {"2.5MB", notARate + "\"2.5MB\""},
      {"2.5 M", notARate + "\"2.5 M\""},
      {".5M", notARate + "\".5M\""},
      {"5.M", notARate + "\"5.M\""},
      {"1.2.3", notARate + "\"1.2.3\""},
      {"4T", notARate + "\"4T\""},
      {"1e6", notARate + "\"1e6\""},
      {"100", "must be at least 1K, not \"100\""},
      {"0.5K", "must be at least 1K, not \"0.5K\""},
      {"1025G", "must be at most 1024G, not \"1025G\""},
  };
  for (const Case& c : cases) {
    auto rate = parseByteRate(c.text);
    ASSERT_FALSE(rate.has_value()) << c.text << " read as " << *rate;
    EXPECT_EQ(rate.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace pixmora
