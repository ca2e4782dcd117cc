#pragma once
// Verification of minisign signatures (Ed25519), shared by the desktop's
// updater and quarn-agent: the public key, the signature file with its
// untrusted comment, signature line, trusted comment and the global
// signature over signature and trusted comment. Both forms of the signature
// line are accepted: "ED" (the content prehashed with BLAKE2b-512) and the
// legacy "Ed" (the content itself).
//
// Needs only libsodium and the standard library (quarn-agent builds this file
// too). Every function may run on any thread; none blocks beyond reading the
// descriptor it is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::minisign {

struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, 32> key;
};

// The key from its base64 line (the second line of a minisign ".pub" file);
// nullopt when it is not an Ed25519 minisign key.
std::optional<PublicKey> parse_public_key(std::string_view base64_line);

// The key from the base64 of a whole ".pub" file (a comment line, then the
// key line), the form the application's configuration holds.
std::optional<PublicKey> parse_public_key_file_base64(std::string_view base64_file);

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<unsigned char, 64> global_sig{};
};

// The signature file's text parsed; nullopt when it is not one.
std::optional<Signature> parse_signature(std::string_view text);

enum class Verdict {
  Valid,
  OtherKey,       // made with another key (the key identifiers differ)
  Invalid,        // the content or the trusted comment does not match
};

// Hashes content as it arrives (prehashed form), or keeps nothing (legacy
// form, which is checked over the whole file: `finish_fd`).
class ContentHasher {
 public:
  ContentHasher();
  void update(const void* data, std::size_t size);
  // The BLAKE2b-512 hash of everything given so far; call once.
  std::array<unsigned char, 64> final();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks a prehashed signature against the hash of the content.
Verdict verify_prehashed(const PublicKey& key, const Signature& sig,
                         const std::array<unsigned char, 64>& content_hash);

// Checks `sig` against the whole file open at `fd` (read from offset 0; the
// legacy form maps the file, so it is never held in the heap).
Verdict verify_fd(const PublicKey& key, const Signature& sig, int fd);

// Checks `sig` against a message held in memory.
Verdict verify_message(const PublicKey& key, const Signature& sig, std::string_view message);

// The values of the tab-separated "name:value" fields of a trusted comment
// named `name` (e.g. "version").
std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name);

}  // namespace quarn::minisign
