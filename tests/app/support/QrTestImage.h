#pragma once
// QR label images for the scanner tests, drawn in-process with libqrencode: a helper program
// started after the test's threads exist is what ThreadSanitizer cannot run (fork of a
// threaded process), and the suite needs no external tool.
#include <filesystem>
#include <string>

namespace iot::test {

// Writes `text` as a QR code PNG (`scale` pixels a module, `margin` modules of quiet zone)
// to dir/name.png; returns the path, or an empty text when it could not be made.
std::string writeQrImage(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                         int scale = 6, int margin = 4);

}  // namespace iot::test
