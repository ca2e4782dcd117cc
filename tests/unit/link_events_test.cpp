// Event lines, UTF-8 checking and the reconnection schedule of the link.

#include "link.hpp"

#include <gtest/gtest.h>

namespace quarn::link {
namespace {

using namespace std::chrono_literals;

TEST(LinkDelay, ScheduleAfterFailedAttemptsInARow) {
  struct Case {
    unsigned failures;
    Duration delay;
  };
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
  EXPECT_EQ(delay_after(9, 10ms), 50ms);
}

TEST(LinkSettings, DefaultsAndRequest) {
  EXPECT_EQ(kFirstLineTimeout, 3s);
  EXPECT_EQ(kBaseDelay, 1s);
  EXPECT_EQ(kSubscribe, "{\"op\":\"subscribe\"}\n");
  EXPECT_EQ(kSubscribe.size(), 19u);
}

TEST(ParseEvent, KnownEventsWithTheirKeys) {
  struct Case {
    const char* line;
    std::optional<Event> event;
  };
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

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii {\"t\":1}", true},
      {"caf\xC3\xA9 \xE2\x80\x9C\xE2\x80\x9D \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xEF\xBB\xBF", true},       // BOM is still UTF-8
      {"\xFF", false},
      {"\x80", false},              // lone continuation byte
      {"\xC3", false},              // truncated
      {"\xE2\x80", false},          // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xC3\x28", false},        // bad continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace quarn::link
