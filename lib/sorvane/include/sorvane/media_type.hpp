#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvane {

// The media type of an image for a data: URL. The first bytes decide when they carry a known
// signature (PNG, JPEG, GIF, WebP, BMP, TIFF, HEIC, HEIF, AVIF, ICO, JPEG XL); otherwise a
// download's Content-Type when it names an image/ type; otherwise application/octet-stream.
// `first_bytes` needs at most kMediaTypeSniffLength bytes; `content_type` is the header's value
// (parameters allowed) or empty.
std::string media_type(std::string_view first_bytes, std::string_view content_type = {});

// How many leading bytes media_type looks at.
inline constexpr std::size_t kMediaTypeSniffLength = 64;

}  // namespace sorvane
