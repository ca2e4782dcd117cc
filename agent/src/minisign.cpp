/*
 * Parses minisign public keys and signatures and checks them with libsodium. A signature line
 * holds a two-byte algorithm tag, an 8-byte key id and an Ed25519 signature. The global signature
 * covers that signature plus the trusted comment. Each entry point first makes sure libsodium is
 * initialised, parses the signature text and rejects a key id mismatch. It then verifies the data,
 * either a file read with pread or a message held in memory, and last the comment. Prehashed
 * signatures sign a BLAKE2b hash of the data; legacy ones sign the data itself.
 */
#include "minisign.hpp"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace agent {
namespace {

// The first line of a signature file must start with this prefix and the third with the next one;
// only the trusted comment's text after its prefix is kept and signed.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Longest lines minisign itself reads.
constexpr size_t comment_max = 1024;
// Both limits are exclusive: a comment line of 1024 characters or more is refused.
constexpr size_t trusted_comment_max = 8192;
// Largest file verified in the legacy form, which needs it whole in memory.
constexpr size_t legacy_max = size_t{1} << 30;

// prehashed is set by the ED tag and cleared by the Ed tag; id must equal the public key's id
// before anything is verified.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> id;
  std::array<unsigned char, crypto_sign_BYTES> sig;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_sig;
};

bool ready() {
  // sodium_init runs once, on the first call; a failure is kept, so every later verification
  // returns false too.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits off the next line (without its line feed and carriage returns).
std::optional<std::string_view> next_line(std::string_view& text) {
  // An empty rest gives nullopt, which ends parsing when the signature text has fewer than four
  // lines.
  if (text.empty()) return std::nullopt;
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // A last line without a line feed is returned whole and empties text.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// Succeeds only when the base64 decodes to exactly size bytes: a shorter payload fails the length
// check, and a longer one cannot fit in out.
bool decode(std::string_view b64, unsigned char* out, size_t size) {
  size_t len = 0;
  std::string text(b64);
  if (sodium_base642bin(out, size, text.c_str(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return len == size;
}

std::optional<Signature> parse_signature(std::string_view text) {
  auto untrusted = next_line(text);
  if (!untrusted || !untrusted->starts_with(untrusted_prefix) || untrusted->size() >= comment_max) {
    return std::nullopt;
  }
  auto sig_line = next_line(text);
  auto trusted = next_line(text);
  auto global_line = next_line(text);
  if (!sig_line || !trusted || !global_line) return std::nullopt;
  if (!trusted->starts_with(trusted_prefix) || trusted->size() >= trusted_comment_max) {
    return std::nullopt;
  }

  // 74 bytes: 2 for the tag, 8 for the key id and 64 for the signature.
  unsigned char raw[2 + 8 + crypto_sign_BYTES];
  if (!decode(*sig_line, raw, sizeof raw)) return std::nullopt;
  Signature sig;
  if (std::memcmp(raw, "ED", 2) == 0) {
    sig.prehashed = true;
  } else if (std::memcmp(raw, "Ed", 2) == 0) {
    sig.prehashed = false;
  } else {
    return std::nullopt;
  }
  std::memcpy(sig.id.data(), raw + 2, 8);
  std::memcpy(sig.sig.data(), raw + 10, crypto_sign_BYTES);
  sig.trusted_comment = std::string(trusted->substr(trusted_prefix.size()));
  if (!decode(*global_line, sig.global_sig.data(), sig.global_sig.size())) return std::nullopt;
  return sig;
}

bool verify_comment(const PublicKey& key, const Signature& sig) {
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix,
  // so a changed comment or a swapped signature both fail.
  std::vector<unsigned char> signed_part(sig.sig.begin(), sig.sig.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_sig.data(), signed_part.data(), signed_part.size(),
                                     key.key.data()) == 0;
}

bool verify_data(const PublicKey& key, const Signature& sig, const unsigned char* data, size_t size) {
  if (sig.prehashed) {
    // The 64-byte maximum BLAKE2b output, the same length verify_fd hashes to.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, size, nullptr, 0);
    return crypto_sign_verify_detached(sig.sig.data(), hash, sizeof hash, key.key.data()) == 0;
  }
  return crypto_sign_verify_detached(sig.sig.data(), data, size, key.key.data()) == 0;
}

// Reads the whole file at `fd` from offset 0 into `out`, or (prehashed)
// hashes it; false on a read error or an oversized legacy message.
bool verify_fd(const PublicKey& key, const Signature& sig, int fd) {
  unsigned char buf[65536];
  off_t offset = 0;
  crypto_generichash_state state;
  std::vector<unsigned char> whole;
  // Only prehashed signatures use the hash state; legacy ones collect the bytes in whole instead.
  if (sig.prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (;;) {
    // pread reads from an explicit offset, so the descriptor's current position neither matters
    // nor moves.
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    offset += n;
    if (sig.prehashed) {
      crypto_generichash_update(&state, buf, static_cast<size_t>(n));
    } else {
      // Refuses a legacy message before whole would grow past 1 GiB.
      if (whole.size() + static_cast<size_t>(n) > legacy_max) return false;
      whole.insert(whole.end(), buf, buf + n);
    }
  }
  if (sig.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return crypto_sign_verify_detached(sig.sig.data(), hash, sizeof hash, key.key.data()) == 0;
  }
  return crypto_sign_verify_detached(sig.sig.data(), whole.data(), whole.size(), key.key.data()) == 0;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64) {
  if (!ready()) return std::nullopt;
  while (!base64.empty() && std::strchr(" \t\r\n", base64.back())) base64.remove_suffix(1);
  while (!base64.empty() && std::strchr(" \t\r\n", base64.front())) base64.remove_prefix(1);
  // A public key decodes to 42 bytes: the Ed tag, an 8-byte id and the 32-byte key.
  unsigned char raw[2 + 8 + 32];
  if (!decode(base64, raw, sizeof raw) || std::memcmp(raw, "Ed", 2) != 0) return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

bool verify_file(const PublicKey& key, std::string_view signature, int fd) {
  if (!ready()) return false;
  auto sig = parse_signature(signature);
  // Because of &&, the comment is checked only after the data has verified.
  if (!sig || sig->id != key.id) return false;
  return verify_fd(key, *sig, fd) && verify_comment(key, *sig);
}

bool verify_message(const PublicKey& key, std::string_view signature, std::string_view message) {
  if (!ready()) return false;
  auto sig = parse_signature(signature);
  if (!sig || sig->id != key.id) return false;
  return verify_data(key, *sig, reinterpret_cast<const unsigned char*>(message.data()), message.size()) &&
         verify_comment(key, *sig);
}

}  // namespace agent
