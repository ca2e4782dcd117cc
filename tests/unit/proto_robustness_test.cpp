// Arbitrary bytes from the daemon's socket must never crash or hang the
// readers of ping replies, mint replies and event lines. Inputs come from a
// fixed seed: random bytes, mutated good lines and random JSON-like token
// soup; each run is bounded in count and time.

#include <sys/socket.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "daemon/rpc.hpp"
#include "daemon/link.hpp"
#include "support/fed_socket.hpp"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kSeeds = {
    R"({"ok":true,"port":4000,"pid":123,"build":"0.1.24+abc","node":"/usr/bin/node"})",
    R"({"ok":true,"code":"aZ09-_","port":8080})",
    R"({"ok":false,"error":"not now"})",
    R"({"t":"ready","port":4000})",
    R"({"t":"summary","summary":{"working":2,"waiting":[{"sid":"s1","label":"api"}]}})",
    R"({"t":"notify","sid":"s1","title":"Done","body":"“api” is waiting"})",
    R"([1,2.5e10,-3,null,true,false,"x\u00e9\ud83d\ude00"])",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ":", ",", "\"", "\"t\"", "\"ready\"", "\"summary\"", "\"notify\"",
    "\"port\"", "\"ok\"", "\"code\"", "\"waiting\"", "\"working\"", "\"sid\"", "\"label\"",
    "true", "false", "null", "0", "-1", "65535", "65536", "4294967296", "1e999", "1.5",
    "\\u0000", "\\ud800", "\"\\", " ", "\n", "\xC3\xA9", "\xFF", "\xED\xA0\x80", "\xF0\x9F\x98\x80",
};

class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(4)) {
      case 0:
        return random_bytes(pick(256));
      case 1:
        return mutate(kSeeds[pick(kSeeds.size())]);
      case 2:
        return soup(pick(64));
      default:
        return mutate(soup(pick(32)));
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  std::string soup(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kTokens[pick(kTokens.size())];
    return s;
  }

  std::string mutate(std::string s) {
    std::size_t edits = 1 + pick(4);
    for (std::size_t i = 0; i < edits; ++i) {
      std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
      switch (pick(5)) {
        case 0:  // flip a byte
          if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(pick(256));
          break;
        case 1:  // insert a byte
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(pick(256)));
          break;
        case 2:  // cut the tail
          s.resize(at);
          break;
        case 3:  // insert a token
          s.insert(at, kTokens[pick(kTokens.size())]);
          break;
        default:  // duplicate a piece
          if (!s.empty()) s.insert(at, s.substr(pick(s.size()), pick(16)));
          break;
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The reply readers, as `ping_in` and `mint_login` run them on a line.
void check_reply(const std::string& line) {
  auto reply = parse_reply(line);
  if (!reply) {
    EXPECT_EQ(reply.error().kind, RpcError::Kind::InvalidData);
    EXPECT_FALSE(reply.error().message.empty());
    return;
  }
  auto info = ping_info_from(*reply);
  if (info) {
    EXPECT_TRUE(reply->is_object());
    EXPECT_EQ(reply->value("ok", false), true);
  }
  auto link = login_link_from(*reply);
  if (link) {
    EXPECT_FALSE(link->code.empty());
    for (char c : link->code) EXPECT_TRUE(is_code_char(c)) << line;
  }
}

// The well-formedness check agrees with the JSON library's own (which
// refuses to write a string that is not UTF-8).
void check_utf8(const std::string& bytes) {
  bool library_ok = true;
  try {
    (void)nlohmann::json(bytes).dump();
  } catch (const nlohmann::json::type_error&) {
    library_ok = false;
  }
  EXPECT_EQ(link::valid_utf8(bytes), library_ok) << ::testing::PrintToString(bytes);
}

TEST(ProtoRobustness, ReplyAndEventParsersTakeAnyBytes) {
  Inputs inputs(0x5eed'0001);
  const auto stop_at = Clock::now() + std::chrono::seconds(5);
  int runs = 0;
  for (; runs < 20000 && Clock::now() < stop_at; ++runs) {
    std::string line = inputs.next();
    check_reply(line);
    (void)link::parse_event(line);
    check_utf8(line);
  }
  EXPECT_GT(runs, 1000);
}

TEST(ProtoRobustness, LargeAndDeeplyNestedLinesAtTheBound) {
  const std::string cases[] = {
      std::string(kReplyLimit, '['),
      std::string(kReplyLimit / 2, '[') + std::string(kReplyLimit / 2, ']'),
      std::string(kReplyLimit / 2, '{'),
      "{\"t\":\"summary\",\"summary\":{\"working\":1,\"waiting\":[" + std::string(kReplyLimit, '['),
      "\"" + std::string(kReplyLimit, '\\'),
      std::string(kReplyLimit, '\xFF'),
  };
  for (const auto& line : cases) {
    check_reply(line);
    EXPECT_FALSE(link::parse_event(line).has_value());
  }
}

// Counts calls; nothing else.
struct CountingSink : link::Sink {
  int calls = 0;
  void up(std::uint16_t) override { ++calls; }
  void summary(const link::Summary&) override { ++calls; }
  void notify(const std::string&, const std::string&, const std::string&) override { ++calls; }
  void offline() override { ++calls; }
};

// Whole subscriptions of random lines through the link's reader: each ends
// (no hang) with the end of the stream or a read error.
TEST(ProtoRobustness, SubscriptionStreamsOfRandomLines) {
  Inputs inputs(0x5eed'0002);
  const auto stop_at = Clock::now() + std::chrono::seconds(5);
  int runs = 0;
  for (; runs < 400 && Clock::now() < stop_at; ++runs) {
    std::string stream;
    if (inputs.pick(4) != 0) stream = "{\"t\":\"ready\",\"port\":4000}\n";
    std::size_t lines = inputs.pick(40);
    for (std::size_t i = 0; i < lines; ++i) {
      stream += inputs.next();
      if (inputs.pick(8) != 0) stream += "\n";
    }
    quarn::testing::FedSocket fed(stream);
    ASSERT_TRUE(fed.ok());
    CountingSink sink;
    bool ready = false;
    (void)link::serve(fed.near_end(), sink, std::chrono::seconds(5), [&] { ready = true; });
    // The reader stopped; let the writer finish whatever it was sending.
    ::shutdown(fed.near_end(), SHUT_RDWR);
    fed.join();
    EXPECT_LE(sink.calls, static_cast<int>(lines) + 1);
    if (!ready) {
      EXPECT_EQ(sink.calls, 0);
    }
  }
  EXPECT_GT(runs, 50);
}

}  // namespace
}  // namespace quarn
