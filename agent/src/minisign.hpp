#pragma once
// The agent's view of the minisign verifier it shares with the desktop's
// updater (src/updater/minisign.hpp): a replacement is accepted only when its
// signature is valid for the trusted key.

#include <optional>
#include <string_view>

#include "updater/minisign.hpp"

namespace agent {

using quarn::minisign::PublicKey;
using quarn::minisign::parse_public_key;

// True when `signature` (the text of a ".minisig" file) is a valid signature
// by `key` of the whole file open at `fd` (read from offset 0), and its
// trusted comment is covered by the global signature.
inline bool verify_file(const PublicKey& key, std::string_view signature, int fd) {
  auto sig = quarn::minisign::parse_signature(signature);
  return sig && quarn::minisign::verify_fd(key, *sig, fd) == quarn::minisign::Verdict::Valid;
}

// The same for a message held in memory.
inline bool verify_message(const PublicKey& key, std::string_view signature, std::string_view message) {
  auto sig = quarn::minisign::parse_signature(signature);
  return sig && quarn::minisign::verify_message(key, *sig, message) == quarn::minisign::Verdict::Valid;
}

}  // namespace agent
