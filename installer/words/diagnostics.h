// The diagnostic lines the card operations write to the standard error
// stream, and the result codes' names they carry, through the catalogs of
// MESSAGE_DOMAIN.
#pragma once
#include <string>

// A result code's name ("SUCCESS" .. "EOF", "UNKNOWN" for any other value)
// through the message catalog of the domain "fat32tav"; the name itself when
// the catalog has no translation.
std::string fs_result_name(int code);
constexpr const char *MESSAGE_DOMAIN = "fat32tav";

// "ERROR(<platform>): <reason>\n" (platform_name(): "Linux", "Windows"):
// the device layer's reason text of a failure; empty when there is none.
std::string reason_line(const char *reason);
// "ERROR: <message> err=<name>(<code>)\n", the name by fs_result_name.
std::string error_line(const char *message, int code);
// Both written to the standard error stream (an empty line is not).
void report_reason(const char *reason);
void report_error(const char *message, int code);
