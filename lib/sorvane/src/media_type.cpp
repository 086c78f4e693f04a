/*
 * Names an image's media type for a data: URL from its first bytes and, failing that, a download's
 * Content-Type. media_type first tries the fixed byte signatures in table order, then the brands
 * of an ISO base media "ftyp" box, then the Content-Type. A Content-Type counts only when it is a
 * plain image/ type, and anything else ends in application/octet-stream. Nothing past
 * kMediaTypeSniffLength bytes is looked at, and no state is shared between calls.
 */
#include "sorvane/media_type.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace sorvane {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// `bytes` must appear at `offset` from the image's start for `media_type` to apply.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view media_type;
};

using namespace std::string_view_literals;

// Checked in this order and the first match wins.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},  // after "RIFF" and the length, checked below
    Signature{0, "BM"sv, "image/bmp"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/x-icon"},
    Signature{0, "\xff\x0a"sv, "image/jxl"},
    Signature{0, "\0\0\0\x0cJXL \r\n\x87\n"sv, "image/jxl"},
};

// ISO base media files ("ftyp" box): the brands name AVIF, HEIC or the general HEIF.
std::string_view iso_media_type(std::string_view head) {
  // Twelve bytes hold the box size, "ftyp" and the major brand; anything shorter is no ISO file.
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") return {};
  // The big-endian box size bounds how far the compatible brands run.
  auto box_size = (std::size_t{static_cast<unsigned char>(head[0])} << 24) |
                  (std::size_t{static_cast<unsigned char>(head[1])} << 16) |
                  (std::size_t{static_cast<unsigned char>(head[2])} << 8) |
                  std::size_t{static_cast<unsigned char>(head[3])};
  auto kind = [](std::string_view brand) -> std::string_view {
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
        brand == "hevc" || brand == "hevx") {
      return "image/heic";
    }
    if (brand == "mif1" || brand == "msf1" || brand == "heif") return "image/heif";
    return {};
  };
  std::string_view major = kind(head.substr(8, 4));
  // An AVIF or HEIC major brand decides at once; a HEIF or unknown one may still be refined.
  if (major == "image/avif" || major == "image/heic") return major;
  // A general major brand ("mif1") often lists the precise one among the compatible brands.
  std::size_t end = std::min(head.size(), std::max<std::size_t>(box_size, 16));
  std::string_view best = major;
  // Compatible brands start at 16, after the 4-byte minor version. For example, a box size of 28
  // with 64 bytes at hand scans offsets 16, 20 and 24; a box size below 16 scans nothing.
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    std::string_view compatible = kind(head.substr(at, 4));
    if (compatible == "image/avif" || compatible == "image/heic") return compatible;
    // A HEIF compatible brand is kept only when the major brand named nothing.
    if (best.empty()) best = compatible;
  }
  return best;
}

bool is_token_char(char c) {
  // Upper-case letters never reach this check, because the type was lowered first.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// "image/<subtype>" from a Content-Type value, in lower case, when it is a plain image type;
// empty otherwise.
std::string content_image_type(std::string_view content_type) {
  // Parameters are cut and blanks trimmed: " Image/PNG ; charset=x" becomes "image/png".
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A bare "image/" with no subtype is rejected.
  if (lower.size() <= 6 || !lower.starts_with("image/")) return {};
  for (char c : std::string_view(lower).substr(6)) {
    if (!is_token_char(c)) return {};
  }
  return lower;
}

}  // namespace

std::string media_type(std::string_view first_bytes, std::string_view content_type) {
  std::string_view head = first_bytes.substr(0, kMediaTypeSniffLength);
  for (const Signature& signature : kSignatures) {
    // A signature longer than the bytes at hand cannot match and is skipped.
    if (head.size() < signature.offset + signature.bytes.size()) continue;
    if (head.substr(signature.offset, signature.bytes.size()) != signature.bytes) continue;
    // WEBP at offset 8 counts only inside a RIFF container.
    if (signature.media_type == "image/webp" && head.substr(0, 4) != "RIFF") continue;
    return std::string(signature.media_type);
  }
  if (auto iso = iso_media_type(head); !iso.empty()) return std::string(iso);
  if (auto type = content_image_type(content_type); !type.empty()) return type;
  return std::string(kOctetStream);
}

}  // namespace sorvane
