/*
 * Turns text into a black-on-white PNG of its QR code. qrPng has libqrencode build the module
 * matrix, paints it into 1-bit rows with the quiet zone around it, and passes them to encodePng,
 * which writes the image into a string in memory. makeQR does the same for a stored profile and
 * returns the bytes as base64.
 */
#include "qr_code.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "commands.h"
#include "common/encoding.h"
#include "errors.h"

namespace vardakit {

namespace {

struct QrFree {
    void operator()(QRcode* q) const { QRcode_free(q); }
};

void appendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void flushPng(png_structp) {}

// Rows of a 1-bit greyscale image: a set bit is white.
std::string encodePng(const std::vector<std::vector<png_byte>>& rows, int side) {
    std::string out;
    std::vector<png_bytep> rowPointers;
    // libpng takes non-const row pointers even for writing. They point into the caller's rows,
    // which must outlive the encoding.
    for (const auto& r : rows) rowPointers.push_back(const_cast<png_bytep>(r.data()));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw std::runtime_error("png: cannot create the encoder");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("png: cannot create the encoder");
    }
    // libpng reports errors by jumping back here instead of returning. The string and the vector
    // are constructed before this point, so the throw still destroys them normally.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png: encoding failed");
    }
    png_set_write_fn(png, &out, appendPng, flushPng);
    png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rowPointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string qrPng(std::string_view text) {
    const std::string s(text);
    errno = 0;
    // The string call stops at the first zero byte, so text that contains one goes through the
    // call that takes a length.
    QRcode* raw = s.find('\0') == std::string::npos
                      ? QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                      : QRcode_encodeData(static_cast<int>(s.size()), reinterpret_cast<const unsigned char*>(s.data()),
                                          0, QR_ECLEVEL_M);
    if (!raw) {
        // ERANGE means that no version can hold the text. errno is cleared before the call, so an
        // older value cannot be mistaken for it.
        if (errno == ERANGE) throw UserError(kQrTooLong);
        throw std::system_error(errno ? errno : EINVAL, std::generic_category(), "qrencode");
    }
    std::unique_ptr<QRcode, QrFree> qr(raw);

    const int modules = qr->width;
    // A symbol 21 modules wide gives (21 + 8) * 6 = 174 pixels, and each row takes (174 + 7) / 8 =
    // 22 bytes.
    const int side = (modules + 2 * kQrQuietModules) * kQrModulePixels;
    const size_t rowBytes = (static_cast<size_t>(side) + 7) / 8;
    std::vector<std::vector<png_byte>> rows(static_cast<size_t>(side), std::vector<png_byte>(rowBytes, 0xff));
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // The low bit of a module byte says whether it is dark. Light modules need no work, as
            // the rows start out all white.
            if (!(qr->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < kQrModulePixels; ++dy) {
                auto& row = rows[static_cast<size_t>((y + kQrQuietModules) * kQrModulePixels + dy)];
                for (int dx = 0; dx < kQrModulePixels; ++dx) {
                    const int px = (x + kQrQuietModules) * kQrModulePixels + dx;
                    // The leftmost pixel is the highest bit of its byte. Module 0 starts at pixel
                    // 24, which clears bit 0x80 of byte 3.
                    row[static_cast<size_t>(px / 8)] &= static_cast<png_byte>(~(0x80 >> (px % 8)));
                }
            }
        }
    }
    return encodePng(rows, side);
}

std::string makeQR(const std::filesystem::path& store, const std::string& id) {
    return common::base64Encode(qrPng(profileQrText(store, id)), common::Base64::Std);
}

}  // namespace vardakit
