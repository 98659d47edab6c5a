#pragma once
// Secrets never reach a log line: every JSON text of a request, reply or cloud answer is
// passed through here before it is logged.
#include <string>
#include <string_view>

// True for keys whose values are secrets (password, token, passcode, secrets, codes, Wi-Fi key).
bool tevLogIsSecretKey(std::string_view key);
// The JSON text with every secret value replaced by "******" (recursively); a text that is
// not JSON is returned with every "key":"value" pair of a secret key masked.
std::string tevLogRedactJson(std::string_view json);
// False only when no key of the JSON text can be a secret one (then it needs no masking).
bool tevLogMayHoldSecretKey(std::string_view json);
// tevLogRedactJson for a compact text this process printed itself: returned as it is when no
// key can be secret (the common case costs one scan, not a parse and a print).
std::string tevLogRedactCompactJson(std::string_view json);
