#pragma once
// The minisign public key (its base64 line) that a newer agent must be signed
// with before a keeper re-executes it. Fixed at build time.

namespace agent {
extern const char* const trusted_public_key;
}
