// The signature check and the Info.plist reader, against signatures made by
// the real minisign with keys made here.

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "agent_fixture.hpp"
#include "minisign.hpp"
#include "plist.hpp"

using namespace agent_test;

namespace {

struct KeyPair {
  fs::path secret;
  std::string public_line;
};

KeyPair make_key(const TempDir& dir, const std::string& name) {
  fs::path pub = dir / (name + ".pub");
  fs::path key = dir / (name + ".key");
  auto r = run({minisign_exe().string(), "-G", "-W", "-p", pub.string(), "-s", key.string()});
  if (r.status != 0) throw std::runtime_error("minisign -G: " + r.err);
  auto text = read_file(pub);
  auto nl = text.find('\n');
  // The public key file is an untrusted comment line followed by the key line, so this takes the
  // text between the first and second line feeds; with no second line feed the length wraps and
  // the rest of the text is taken.
  return {key, text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1)};
}

// Splits on line feeds and drops them; a trailing line feed adds no empty last element, and a last
// line without one is still kept: "a\nb\n" and "a\nb" both give {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Puts `end` after every line, the last one too, so join(lines_of(s)) gives back s when s ends in
// a line feed, and join(lines_of(s), "\r\n") gives the same lines with CR LF endings.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

std::string b64(const std::vector<unsigned char>& raw) {
  // The encoded length counts the terminating NUL, so the buffer is one byte too long for the
  // text; the resize below cuts the string back to the characters written.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::vector<unsigned char> unb64(const std::string& text) {
  // Decoding never makes more bytes than the text has characters, so text.size() is always room
  // enough; the result is then cut to the decoded length.
  std::vector<unsigned char> raw(text.size());
  size_t len = 0;
  sodium_base642bin(raw.data(), raw.size(), text.c_str(), text.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  return raw;
}

// Two keys are made per test, but only a's public key is parsed, so every signature by b must fail
// as signed by another key.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    a_ = make_key(dir_, "a");
    b_ = make_key(dir_, "b");
    key_a_ = agent::parse_public_key(a_.public_line);
    ASSERT_TRUE(key_a_);
    std::string big(300000, '\0');
    // A fixed byte pattern rather than a constant fill, the same on every run; the empty file
    // checks signing of zero bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    write_file(dir_ / "big", big);
    write_file(dir_ / "empty", "");
  }

  std::string signature(const KeyPair& key, const std::string& file, bool legacy) {
    fs::path sig = dir_ / (file + (legacy ? ".legacy" : ".hashed") + ".minisig");
    // The trusted comment is fixed at "timestamp:1\tfile:<name>", so tests can rebuild or change
    // that line exactly; the signature's file name carries the form so both forms of one file can
    // exist side by side.
    sign(key.secret, dir_ / file, sig, legacy, "timestamp:1\tfile:" + file);
    return read_file(sig);
  }

  // Both ways in: from an open file and from memory.
  bool verifies(const std::string& sig_text, const std::string& file) {
    int fd = open((dir_ / file).c_str(), O_RDONLY | O_CLOEXEC);
    bool by_fd = agent::verify_file(*key_a_, sig_text, fd);
    close(fd);
    bool by_memory = agent::verify_message(*key_a_, sig_text, read_file(dir_ / file));
    EXPECT_EQ(by_fd, by_memory) << sig_text;
    return by_fd;
  }

  TempDir dir_;
  KeyPair a_, b_;
  std::optional<agent::PublicKey> key_a_;
};

TEST_F(Verify, SignaturesOfMinisignInBothFormsVerify) {
  for (bool legacy : {false, true}) {
    for (std::string file : {"big", "empty"}) {
      auto sig = signature(a_, file, legacy);
      auto raw = unb64(lines_of(sig)[1]);
      ASSERT_GE(raw.size(), 2u);
      EXPECT_EQ(std::string(raw.begin(), raw.begin() + 2), legacy ? "Ed" : "ED") << "form of the signature line";
      EXPECT_TRUE(verifies(sig, file)) << file << (legacy ? " legacy" : " prehashed");
      // minisign itself reads lines ending in CR LF as well.
      EXPECT_TRUE(verifies(join(lines_of(sig), "\r\n"), file));
    }
  }
}

TEST_F(Verify, RejectsWhatMinisignRejects) {
  std::string good = signature(a_, "big", false);
  auto lines = lines_of(good);
  // A minisign signature file has four lines: untrusted comment, signature, trusted comment,
  // global signature.
  ASSERT_EQ(lines.size(), 4u);

  auto with_line = [&](size_t i, const std::string& text) {
    auto l = lines;
    l[i] = text;
    return join(l);
  };
  auto raw_sig = unb64(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature, so byte 40 below falls
  // inside the signature itself.
  ASSERT_EQ(raw_sig.size(), 74u);
  // Rewrites only the algorithm tag, keeping key id and signature; "Ed" on a signature made over
  // the hash makes the check run against the raw content, which must fail.
  auto with_alg = [&](const char* alg) {
    auto raw = raw_sig;
    raw[0] = static_cast<unsigned char>(alg[0]);
    raw[1] = static_cast<unsigned char>(alg[1]);
    return with_line(1, b64(raw));
  };
  auto flipped_sig = raw_sig;
  flipped_sig[40] ^= 1;
  // The global signature covers the signature and the trusted comment; one flipped bit must be
  // enough to reject.
  auto global = unb64(lines[3]);
  global[0] ^= 1;

  struct Case {
    const char* what;
    std::string sig;
    bool valid;
  };
  // Of these cases only a changed untrusted comment still verifies; every other line is checked.
  std::vector<Case> cases = {
      {"the untrusted comment may change", with_line(0, "untrusted comment: anything at all"), true},
      {"signed by another key (key id differs)", signature(b_, "big", false), false},
      {"the trusted comment changed", with_line(2, "trusted comment: timestamp:2\tfile:big"), false},
      {"the global signature changed", with_line(3, b64(global)), false},
      {"the signature changed", with_line(1, b64(flipped_sig)), false},
      {"an unknown algorithm", with_alg("Ex"), false},
      {"a prehashed signature marked legacy", with_alg("Ed"), false},
      {"no untrusted comment prefix", with_line(0, "comment: x"), false},
      {"no trusted comment prefix", with_line(2, "timestamp:1\tfile:big"), false},
      {"a truncated signature line", with_line(1, lines[1].substr(0, 40)), false},
      {"no global signature", join({lines[0], lines[1], lines[2]}), false},
      {"empty", "", false},
      {"not base64", with_line(1, std::string(100, '*')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifies(c.sig, "big"), c.valid) << c.what;

  // The right signature for other content.
  write_file(dir_ / "big2", read_file(dir_ / "big") + "x");
  // One byte appended to the signed content must fail in both forms.
  EXPECT_FALSE(verifies(good, "big2"));
  EXPECT_FALSE(verifies(signature(a_, "big", true), "big2"));
}

TEST(PublicKey, ParsesTheKeyLineOnly) {
  TempDir dir;
  auto key = make_key(dir, "k");
  EXPECT_TRUE(agent::parse_public_key(key.public_line));
  EXPECT_TRUE(agent::parse_public_key("  " + key.public_line + "\n"));
  // A public key decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key;
  // changing byte 1 breaks the algorithm tag. Surrounding white space is accepted; a truncated or
  // empty line is not.
  auto raw = unb64(key.public_line);
  ASSERT_EQ(raw.size(), 42u);
  raw[1] = 'X';
  EXPECT_FALSE(agent::parse_public_key(b64(raw))) << "not an Ed25519 key";
  EXPECT_FALSE(agent::parse_public_key(key.public_line.substr(0, 20)));
  EXPECT_FALSE(agent::parse_public_key(""));
}

TEST(Plist, ReadsIntegersOfTheTopLevelDictionary) {
  auto wrap = [](const std::string& body) { return plist_with(body); };
  struct Case {
    const char* what;
    std::string text;
    std::optional<long long> value;
  };
  // Only keys directly in the top-level dictionary count: nested dictionaries, comments and values
  // that are not integers are passed over, and a cut-short, binary or non-plist document gives
  // nothing.
  std::vector<Case> cases = {
      {"the key", wrap("<key>QuarnKeeperProtocol</key><integer>1</integer>"), 1},
      {"white space around the number", wrap("<key>QuarnKeeperProtocol</key>\n<integer> 7\n</integer>"), 7},
      {"zero", wrap("<key>QuarnKeeperProtocol</key><integer>0</integer>"), 0},
      {"negative", wrap("<key>QuarnKeeperProtocol</key><integer>-2</integer>"), -2},
      {"absent", wrap(""), std::nullopt},
      {"a string value", wrap("<key>QuarnKeeperProtocol</key><string>1</string>"), std::nullopt},
      {"a true value", wrap("<key>QuarnKeeperProtocol</key><true/>"), std::nullopt},
      {"not a number", wrap("<key>QuarnKeeperProtocol</key><integer>1x</integer>"), std::nullopt},
      {"after other kinds of values",
       wrap("<key>LSUIElement</key><true/><key>A</key><array><string>x</string><dict><key>QuarnKeeperProtocol"
            "</key><integer>5</integer></dict></array><!-- <key>QuarnKeeperProtocol</key><integer>6</integer> -->"
            "<key>QuarnKeeperProtocol</key><integer>3</integer>"),
       3},
      {"only in a nested dictionary",
       wrap("<key>Nested</key><dict><key>QuarnKeeperProtocol</key><integer>5</integer></dict>"), std::nullopt},
      {"entities in the key", wrap("<key>A&amp;B</key><integer>4</integer>"), std::nullopt},
      {"not a property list", "<html><dict><key>QuarnKeeperProtocol</key><integer>1</integer></dict></html>",
       std::nullopt},
      {"a binary property list", std::string("bplist00\xd1\x01\x02", 11), std::nullopt},
      {"cut short", wrap("<key>QuarnKeeperProtocol</key><integer>1").substr(0, 200), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::plist_integer(c.text, "QuarnKeeperProtocol"), c.value) << c.what;
  }
  // Entities in keys are decoded before comparing, so "A&amp;B" matches the name "A&B".
  EXPECT_EQ(agent::plist_integer(wrap("<key>A&amp;B</key><integer>4</integer>"), "A&B"), 4);
}

TEST(Plist, KeepProtocolFallsBackToTheEarlierKey) {
  TempDir dir;
  struct Case {
    std::string body;
    bool speaks;
  };
  // True when QuarnKeeperProtocol holds an integer of 1 or more; when it does not, an integer of 1
  // or more under CorvelKeeperProtocol is enough, as the 0-then-1 case shows.
  std::vector<Case> cases = {
      {"<key>QuarnKeeperProtocol</key><integer>1</integer>", true},
      {"<key>QuarnKeeperProtocol</key><integer>2</integer>", true},
      {"<key>CorvelKeeperProtocol</key><integer>1</integer>", true},
      {"<key>QuarnKeeperProtocol</key><integer>0</integer><key>CorvelKeeperProtocol</key><integer>1</integer>",
       true},
      {"<key>QuarnKeeperProtocol</key><integer>0</integer>", false},
      {"<key>QuarnKeeperProtocol</key><integer>-1</integer><key>CorvelKeeperProtocol</key><integer>0</integer>",
       false},
      {"<key>QuarnKeeperProtocol</key><string>1</string>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "Info.plist", plist_with(c.body));
    EXPECT_EQ(agent::speaks_keep_protocol((dir / "Info.plist").string()), c.speaks) << c.body;
  }
  // A missing file counts as not speaking the protocol rather than as an error.
  EXPECT_FALSE(agent::speaks_keep_protocol((dir / "missing.plist").string()));
}

}  // namespace
