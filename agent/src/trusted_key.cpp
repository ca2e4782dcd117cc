/*
 * Holds the key text the build defines; without it compilation stops.
 */
#include "trusted_key.hpp"

#ifndef QUARN_AGENT_PUBKEY
#error "QUARN_AGENT_PUBKEY must name the trusted minisign public key"
#endif

namespace agent {
const char* const trusted_public_key = QUARN_AGENT_PUBKEY;
}
