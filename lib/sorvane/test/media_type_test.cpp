/*
 * Checks media_type, which names an image from its first bytes and the server's content type. Each
 * row of one table gives both inputs and the expected name. A known signature in the bytes wins
 * over the header, and an image/ content type with a subtype comes next, lower-cased and trimmed.
 * Anything else, including a content type holding a quote, gives application/octet-stream.
 */
#include "sorvane/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sorvane {
namespace {

using namespace std::string_view_literals;

struct MediaTypeCase {
  std::string_view name;
  std::string_view first_bytes;
  std::string_view content_type;
  std::string_view media_type;
};

// An ISO base media "ftyp" box: size 24, major brand, minor version, two compatible brands.
constexpr std::string_view kAvif =
    "\0\0\0\x18"
    "ftypavif\0\0\0\0mif1miaf"sv;
// As in kAvif, the box size is a separate literal: \x18 followed directly by f would be read as
// one longer hex escape. The sv suffix keeps the embedded NULs, which would otherwise end the view
// at the first one.
constexpr std::string_view kAvifByCompatible =
    "\0\0\0\x18"
    "ftypmif1\0\0\0\0mif1avif"sv;
constexpr std::string_view kHeic =
    "\0\0\0\x18"
    "ftypheic\0\0\0\0mif1heic"sv;
constexpr std::string_view kHeif =
    "\0\0\0\x18"
    "ftypmif1\0\0\0\0mif1miaf"sv;
// An ftyp box whose brands are none of the image ones must not be named an image.
constexpr std::string_view kMp4 =
    "\0\0\0\x18"
    "ftypisom\0\0\0\0isomiso2"sv;

// Rows that hold NUL bytes use the sv suffix so their length includes them. Rows without NULs can
// use plain literals.
constexpr MediaTypeCase kCases[] = {
    {"Png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "", "image/png"},
    {"Jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"sv, "", "image/jpeg"},
    {"Gif87", "GIF87a\x01\0"sv, "", "image/gif"},
    {"Gif89", "GIF89a\x01\0"sv, "", "image/gif"},
    {"Webp", "RIFF\x24\0\0\0WEBPVP8 "sv, "", "image/webp"},
    {"RiffButNotWebp", "RIFF\x24\0\0\0WAVEfmt "sv, "", "application/octet-stream"},
    {"Bmp", "BM\x36\0\x0c\0"sv, "", "image/bmp"},
    {"TiffLittleEndian", "II*\0\x08\0\0\0"sv, "", "image/tiff"},
    {"TiffBigEndian", "MM\0*\0\0\0\x08"sv, "", "image/tiff"},
    {"Avif", kAvif, "", "image/avif"},
    {"AvifByCompatibleBrand", kAvifByCompatible, "", "image/avif"},
    {"Heic", kHeic, "", "image/heic"},
    {"Heif", kHeif, "", "image/heif"},
    // The bytes win over what the server claims.
    {"BytesBeforeContentType", "\x89PNG\r\n\x1a\n"sv, "image/jpeg", "image/png"},
    {"UnknownWithImageContentType", "plain text", "image/svg+xml; charset=utf-8", "image/svg+xml"},
    {"ContentTypeInCapitals", "??", " Image/X-Portable-Pixmap ", "image/x-portable-pixmap"},
    {"UnknownWithOtherContentType", "<html>", "text/html", "application/octet-stream"},
    {"UnknownWithoutContentType", "plain text", "", "application/octet-stream"},
    {"IsoMediaThatIsNoImage", kMp4, "", "application/octet-stream"},
    {"ContentTypeWithoutSubtype", "??", "image/", "application/octet-stream"},
    {"ContentTypeThatWouldBreakTheUrl", "??", "image/png\",\"x", "application/octet-stream"},
    {"Empty", "", "", "application/octet-stream"},
    // Too short for its signature.
    {"TruncatedPng", "\x89PNG\r\n"sv, "", "application/octet-stream"},
};

class MediaTypeTest : public ::testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, NamesTheImage) {
  EXPECT_EQ(media_type(GetParam().first_bytes, GetParam().content_type), GetParam().media_type);
}

INSTANTIATE_TEST_SUITE_P(All, MediaTypeTest, ::testing::ValuesIn(kCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace sorvane
