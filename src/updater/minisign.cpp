/*
 * Reads minisign public keys and signatures and checks content against them with libsodium. A
 * signature carries a key identifier and an Ed25519 signature, over either the content itself or
 * its 64-byte BLAKE2b hash (the prehashed form). It also carries a trusted comment and a global
 * signature over the first signature plus that comment; `conclude` accepts content only when both
 * signatures hold. `ContentHasher` lets a caller hash the content as it streams. The three verify
 * functions all check the key identifier first and give OtherKey before any signature work.
 */
#include "updater/minisign.hpp"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Longest lines minisign itself reads.
constexpr size_t comment_max = 1024;
constexpr size_t trusted_comment_max = 8192;

// The hasher keeps libsodium's state as raw bytes, cast at each use; this fails the build if that
// state needs more than 384 bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);

bool ready() {
  // A function-local static runs sodium_init once, and every later call returns that first result.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits off the next line (without its line feed and carriage returns).
std::optional<std::string_view> next_line(std::string_view& text) {
  // Example: "a\r\nb" gives "a" and leaves "b". A last line without a line feed is taken whole,
  // and empty text gives nothing, so a trailing line feed yields no extra empty line.
  if (text.empty()) return std::nullopt;
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  return s;
}

// Accepts only an exact fit: no whitespace is skipped, and a decoded length other than `size`
// fails.
bool decode(std::string_view b64, unsigned char* out, size_t size) {
  size_t len = 0;
  std::string text(b64);
  if (sodium_base642bin(out, size, text.c_str(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return len == size;
}

bool comment_valid(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 signature bytes followed by the trusted comment's text,
  // without its prefix.
  std::vector<unsigned char> signed_part(sig.sig.begin(), sig.sig.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_sig.data(), signed_part.data(), signed_part.size(),
                                     key.key.data()) == 0;
}

Verdict conclude(const PublicKey& key, const Signature& sig, bool content_valid) {
  return content_valid && comment_valid(key, sig) ? Verdict::Valid : Verdict::Invalid;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64_line) {
  if (!ready()) return std::nullopt;
  base64_line = trim(base64_line);
  // A key line decodes to 42 bytes: "Ed", an 8-byte identifier, then the 32-byte Ed25519 key.
  unsigned char raw[2 + 8 + 32];
  if (!decode(base64_line, raw, sizeof raw) || std::memcmp(raw, "Ed", 2) != 0) return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

std::optional<PublicKey> parse_public_key_file_base64(std::string_view base64_file) {
  if (!ready()) return std::nullopt;
  base64_file = trim(base64_file);
  // The decoded file is never longer than its Base64 text, so that length bounds the buffer.
  std::string text(base64_file.size(), '\0');
  size_t len = 0;
  std::string in(base64_file);
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), in.c_str(), in.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  text.resize(len);
  std::string_view rest = text;
  auto comment = next_line(rest);
  auto line = next_line(rest);
  // The file must hold an untrusted comment line and a key line, with nothing but whitespace after
  // them.
  if (!comment || !line || !comment->starts_with(untrusted_prefix)) return std::nullopt;
  if (!trim(rest).empty()) return std::nullopt;
  return parse_public_key(*line);
}

std::optional<Signature> parse_signature(std::string_view text) {
  if (!ready()) return std::nullopt;
  auto untrusted = next_line(text);
  // The lines come in order: untrusted comment, signature, trusted comment, global signature. Each
  // comment line, prefix included, must be shorter than its cap.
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

  unsigned char raw[2 + 8 + crypto_sign_BYTES];
  if (!decode(*sig_line, raw, sizeof raw)) return std::nullopt;
  Signature sig;
  // "ED" marks the prehashed form and "Ed" the legacy one; any other tag is refused.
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

ContentHasher::ContentHasher() {
  ready();
  // Unkeyed BLAKE2b with its largest, 64-byte output, which is the hash the prehashed form signs;
  // `ready` starts libsodium first.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void ContentHasher::update(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            static_cast<const unsigned char*>(data), size);
}

std::array<unsigned char, 64> ContentHasher::final() {
  std::array<unsigned char, 64> hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), hash.data(), hash.size());
  return hash;
}

Verdict verify_prehashed(const PublicKey& key, const Signature& sig,
                         const std::array<unsigned char, 64>& content_hash) {
  // A legacy signature never verifies against a hash.
  if (!ready() || !sig.prehashed) return Verdict::Invalid;
  if (sig.id != key.id) return Verdict::OtherKey;
  bool ok = crypto_sign_verify_detached(sig.sig.data(), content_hash.data(), content_hash.size(),
                                        key.key.data()) == 0;
  return conclude(key, sig, ok);
}

Verdict verify_message(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!ready()) return Verdict::Invalid;
  if (sig.id != key.id) return Verdict::OtherKey;
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  if (sig.prehashed) {
    ContentHasher hasher;
    hasher.update(data, message.size());
    return verify_prehashed(key, sig, hasher.final());
  }
  bool ok = crypto_sign_verify_detached(sig.sig.data(), data, message.size(), key.key.data()) == 0;
  return conclude(key, sig, ok);
}

Verdict verify_fd(const PublicKey& key, const Signature& sig, int fd) {
  if (!ready()) return Verdict::Invalid;
  if (sig.id != key.id) return Verdict::OtherKey;
  if (sig.prehashed) {
    ContentHasher hasher;
    unsigned char buf[65536];
    off_t offset = 0;
    for (;;) {
      // pread from offset 0 ignores the descriptor's position, so a descriptor that was just
      // written to, with its position at the end, still reads from the start.
      ssize_t n = pread(fd, buf, sizeof buf, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Verdict::Invalid;
      }
      if (n == 0) break;
      offset += n;
      hasher.update(buf, static_cast<size_t>(n));
    }
    return verify_prehashed(key, sig, hasher.final());
  }
  // The legacy form signs the content itself, which Ed25519 needs whole: map
  // the file instead of copying it.
  struct stat st;
  // Only a regular file is mapped; an empty one goes through `verify_message`, because a
  // zero-length mapping fails.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Verdict::Invalid;
  if (st.st_size == 0) return verify_message(key, sig, {});
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Verdict::Invalid;
  bool ok = crypto_sign_verify_detached(sig.sig.data(), static_cast<const unsigned char*>(map),
                                        static_cast<unsigned long long>(st.st_size), key.key.data()) == 0;
  // The mapping is released before the global signature is checked, whatever the content verdict.
  munmap(map, static_cast<size_t>(st.st_size));
  return conclude(key, sig, ok);
}

// Fields are tab separated as "name:value", and the first field whose name matches exactly wins.
// Example: "timestamp:1\tversion:1.2.0" with "version" gives "1.2.0"; a field "version:" gives an
// empty string; "versions:2" does not match.
std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name) {
  while (!trusted_comment.empty()) {
    auto tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    trusted_comment.remove_prefix(tab == std::string_view::npos ? trusted_comment.size() : tab + 1);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace quarn::minisign
