#pragma once
// Verification of minisign signatures (Ed25519): the public key line, the
// signature file with its untrusted comment, signature line, trusted comment
// and the global signature over signature and trusted comment. Both forms of
// the signature line are accepted: "ED" (the file prehashed with BLAKE2b-512)
// and the legacy "Ed" (the file itself).

#include <array>
#include <optional>
#include <string_view>

namespace agent {

struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, 32> key;
};

// The key from its base64 line (the second line of a minisign ".pub" file);
// nullopt when it is not an Ed25519 minisign key.
std::optional<PublicKey> parse_public_key(std::string_view base64);

// True when `signature` (the text of a ".minisig" file) is a valid signature
// by `key` of the whole file open at `fd` (read from offset 0), and its
// trusted comment is covered by the global signature.
bool verify_file(const PublicKey& key, std::string_view signature, int fd);

// The same for a message held in memory.
bool verify_message(const PublicKey& key, std::string_view signature, std::string_view message);

}  // namespace agent
