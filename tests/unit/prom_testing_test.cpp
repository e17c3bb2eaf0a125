// The metrics tests' own text-format reader: garbled exposition must come back as an error at
// once, so that a broken encoder fails its tests instead of hanging them.
#include "unit/prom_testing.h"

#include <gtest/gtest.h>

namespace {

TEST(PromTestingParseText, GarbledLabelBlocksAreErrors) {
  const char* lines[] = {
      "m{a} 1",          // no "=" at all
      "m{a=1} 1",        // value without quotes
      "m{a=\"x} 1",      // value never closed
      "m{a=\"x\" 1",     // block never closed
      "m{a=\"x\\",       // escape at the very end
      "m{a=\"x\",b} 1",  // second label without "="
      "m{",
      "m{a=",
  };
  for (const char* l : lines) {
    auto e = promtest::ParseText(std::string(l) + "\n");
    EXPECT_NE(e.error, "") << l;
  }
}

TEST(PromTestingParseText, ReadsWellFormedSeries) {
  auto e = promtest::ParseText(
      "# HELP m Help \\\\ text\n# TYPE m counter\nm{b=\"2\",a=\"x\\\"y\\n\"} 3\nplain 1.5\n");
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.families["m"].type, "counter");
  EXPECT_EQ(e.families["m"].help, "Help \\ text");
  EXPECT_EQ(e.series[promtest::SeriesKey("m", {{"a", "x\"y\n"}, {"b", "2"}})], 3);
  EXPECT_EQ(e.series["plain"], 1.5);
}

}  // namespace
