// Event lines and the reconnection schedule of the link.

#include "daemon/link.hpp"

#include <gtest/gtest.h>

namespace quarn::link {
namespace {

using namespace std::chrono_literals;

// With the default base, the first three failures wait one base, the fourth waits two and the
// fifth four. From the sixth on, the wait is capped at five bases. The largest unsigned count
// still gives the cap.
TEST(LinkDelay, ScheduleAfterFailedAttemptsInARow) {
  struct Case {
    unsigned failures;
    Duration delay;
  };
  // A count of zero waits the same one base as the first three failures.
  const Case cases[] = {
      {0, 1s},  // after a subscription that reached "ready" and then ended
      {1, 1s}, {2, 1s}, {3, 1s}, {4, 2s}, {5, 4s}, {6, 5s}, {7, 5s}, {8, 5s}, {1000, 5s},
      {std::numeric_limits<unsigned>::max(), 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(delay_after(c.failures, kBaseDelay), c.delay);
  }
  // The same shape scales with the base.
  EXPECT_EQ(delay_after(5, 10ms), 40ms);
  // With a 10 ms base, five failures give 4 × 10 = 40 ms and nine give the 50 ms cap.
  EXPECT_EQ(delay_after(9, 10ms), 50ms);
}

// These checks pin the constants. The subscribe request is 18 characters of JSON plus a newline,
// 19 bytes in all.
TEST(LinkSettings, DefaultsAndRequest) {
  EXPECT_EQ(kFirstLineTimeout, 3s);
  EXPECT_EQ(kBaseDelay, 1s);
  EXPECT_EQ(kSubscribe, "{\"op\":\"subscribe\"}\n");
  // The size check catches a changed or missing trailing newline even where the text comparison
  // looks alike.
  EXPECT_EQ(kSubscribe.size(), 19u);
}

// The "t" value must be exactly "ready", "summary" or "notify", with the required keys of the
// exact types. For "ready" that is port 0 to 65535. For "summary", the nested object needs a
// 32-bit "working" and a "waiting" array of objects with string "sid" and "label". For "notify" it
// is three strings. Extra keys are ignored. A truncated line, a second value after the object, or
// a blank line yields no event.
TEST(ParseEvent, KnownEventsWithTheirKeys) {
  struct Case {
    const char* line;
    std::optional<Event> event;
  };
  // The notify body holds non-ASCII quotation marks, which must come through unchanged.
  const Case cases[] = {
      {R"({"t":"ready","port":4000})", Ready{4000}},
      {R"({"port":0,"t":"ready","extra":{"x":1}})", Ready{0}},
      {R"({"t":"ready","port":65535})", Ready{65535}},
      {R"({"t":"ready","port":65536})", std::nullopt},
      {R"({"t":"ready","port":-1})", std::nullopt},
      {R"({"t":"ready","port":4000.0})", std::nullopt},
      {R"({"t":"ready","port":"4000"})", std::nullopt},
      {R"({"t":"ready"})", std::nullopt},
      {R"({"t":"summary","summary":{"working":2,"waiting":[{"sid":"s1","label":"api"},{"sid":"s2","label":"","x":1}]}})",
       Summary{2, {{"s1", "api"}, {"s2", ""}}}},
      {R"({"t":"summary","summary":{"working":4294967295,"waiting":[]}})", Summary{4294967295u, {}}},
      {R"({"t":"summary","summary":{"working":4294967296,"waiting":[]}})", std::nullopt},
      {R"({"t":"summary","summary":{"waiting":[]}})", std::nullopt},
      {R"({"t":"summary","summary":{"working":1}})", std::nullopt},
      {R"({"t":"summary","summary":{"working":1,"waiting":{}}})", std::nullopt},
      {R"({"t":"summary","summary":{"working":1,"waiting":[{"sid":"s1"}]}})", std::nullopt},
      {R"({"t":"summary","summary":{"working":1,"waiting":[{"sid":1,"label":"a"}]}})", std::nullopt},
      {R"({"t":"summary","summary":{"working":1,"waiting":["s1"]}})", std::nullopt},
      {R"({"t":"summary","working":1,"waiting":[]})", std::nullopt},
      {R"({"t":"summary"})", std::nullopt},
      {R"({"t":"notify","sid":"s1","title":"Done","body":"“api” finished"})",
       Notify{"s1", "Done", "“api” finished"}},
      {R"({"t":"notify","sid":"s1","title":"Done"})", std::nullopt},
      {R"({"t":"notify","sid":"s1","title":null,"body":"b"})", std::nullopt},
      {R"({"t":"Ready","port":1})", std::nullopt},
      {R"({"t":"other","port":1})", std::nullopt},
      {R"({"t":1,"port":1})", std::nullopt},
      {R"({"port":1})", std::nullopt},
      {R"(["ready"])", std::nullopt},
      {R"("ready")", std::nullopt},
      {R"({"t":"ready","port":1} {})", std::nullopt},
      {R"({"t":"ready","port":1)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_event(c.line), c.event);
  }
}

}  // namespace
}  // namespace quarn::link
