#pragma once
#include <string>
#include <string_view>

// Small helpers shared by the daemon and the SDK client: Base64, MD5 in hexadecimal, a
// sleep and a test for a dead descriptor.

// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) into a new NUL-terminated
// text of at least 2 x length + 3 bytes that the caller frees with free(). Returns 0, or -1
// (no text) for a length below 1, no bytes or no output.
int TevWifiSDKBase64Encode(int length, const unsigned char* bytes, char** outText);
// The text's length must be a positive multiple of 4, else there is no output (length 0, no
// buffer). The buffer holds length / 4 x 3 + 1 bytes, zeroed; the caller frees it. Decoding
// stops after the first group whose third or fourth character is "="; a character outside
// the alphabet decodes as 63. Returns 0, or -1 when there is no output.
int TevWifiSDKBase64Decode(const char* text, int* outLength, unsigned char** outBytes);
// MD5 digest as 32 lowercase hexadecimal digits and a NUL (out holds 33 bytes).
void TevWifiSDKMD5Hex(const unsigned char* bytes, int length, char* outText);
// Waits that long through the clock seam; a negative argument returns at once.
void TevWifiSDKSleep(long seconds, long microseconds);
// True when the descriptor is no longer usable (closed or never opened).
bool TevWifiSDKIsFdInvalid(int fd);
// Appends the text as a JSON string, quoted and escaped the way cJSON prints it, so JSON we
// write ourselves reads the same as what cJSON would have printed.
void TevWifiSDKAppendJsonString(std::string& out, std::string_view text);
