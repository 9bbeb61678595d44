// The device identity of the daemon (cert.der and key.der in the data directory) and the
// endpoint keys derived from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vq-net/error.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Loads cert.der and key.der, or makes a new pair on the first start. A new pair is written to
// key.der.tmp and cert.der.tmp before either is renamed, so a crash never leaves a key without
// its certificate: the next start finishes a rename whose temporary file matches key.der. A
// pair that does not belong together fails: peers have pinned the old fingerprint, so the
// identity is never replaced silently. key.der is mode 0600.
vq::Result<vq::net::Identity> load_or_create_identity(const std::filesystem::path& dir);

// Whether the certificate carries the public key of the PKCS#8 key; false when either does not
// parse.
bool identity_matches(std::span<const std::uint8_t> cert_der,
                      std::span<const std::uint8_t> key_der);

// The stateless-reset key and the connection-ID key of the endpoint, both derived from key.der
// so that they survive a restart.
vq::net::EndpointKeys endpoint_keys(const vq::net::Identity& identity);

}  // namespace tolva
