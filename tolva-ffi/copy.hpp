// File copies between this computer and a peer with the daemon's own sender and receiver, run
// on the library's runtime for the application, which learns of them through events.
#pragma once

#include <cstdint>

#include "vq-net/error.hpp"

namespace tolva::ffi {

// The event callback of the header: the copy's user pointer, its handle and one JSON object.
using CopyEventFn = void (*)(void* user, std::int64_t copy, const char* json, std::int64_t len);

inline constexpr std::int32_t kCopyDownload = 0;
inline constexpr std::int32_t kCopyUpload = 1;
// A download's top item leaves what already holds its name and takes "name (n)".
inline constexpr std::int32_t kCopyKeepExisting = 1;

// The bodies of the copy exports.
vq::Result<std::int64_t> copy_start(const char* dir, const char* peer, std::int32_t direction,
                                    const char* remote, const char* local, std::int32_t flags,
                                    CopyEventFn on_event, void* user);
std::int32_t copy_cancel(std::int64_t copy);
void copy_free(std::int64_t copy);

}  // namespace tolva::ffi
