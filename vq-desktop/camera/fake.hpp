// The synthetic camera: a gradient, a moving square and a 16-bit frame counter drawn as I420,
// listed in place of the real cameras when `VQ_CAMERA_FAKE` holds a positive number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vq-desktop/camera/mod.hpp"

namespace vq::desktop {

// The count `VQ_CAMERA_FAKE` asks for, at most 8; none when unset, 0 or not a number.
std::optional<std::uint32_t> fake_camera_count();
std::optional<std::uint32_t> parse_fake_camera_count(std::string_view value);

// Pattern (0..2) of a device id "fake:N": N modulo 3, 0 when N is not a number.
std::uint32_t fake_camera_pattern(std::string_view id);

// Draws picture number `count` (from 1) of a synthetic camera into `buf` (width × height × 3 / 2
// bytes): the background of `pattern`, the square and the counter cells.
void draw_fake_picture(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                       std::uint32_t pattern, std::uint64_t count, std::uint32_t fps);

// Cannot fail; the picture is at most 640 × 480 and at most 30 per second.
CameraSourcePtr open_fake_camera(const CameraInfo& device, std::uint32_t width, std::uint32_t fps);

}  // namespace vq::desktop
