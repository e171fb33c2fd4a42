// The line logger: every message becomes one line on standard error, led by
// the local date and time ("2006/01/02 15:04:05 "). The time zone is the
// process's own (TZ is honoured).

#ifndef REMOTE_PLATFORM_LOG_H_
#define REMOTE_PLATFORM_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// The whole line for `message` as stamped at `when`: date, time, message and
// a newline unless the message already ends in one.
std::string FormatLogLine(std::time_t when, std::string_view message);

// Writes one log line in a single write. A line that can't be written is
// dropped; a closed pipe ends the process through SIGPIPE as usual.
void LogLine(std::string_view message);

// Writes one log line and ends the process with status 1, whether or not the
// line could be written.
[[noreturn]] void LogFatal(std::string_view message);

// Writes `text` to standard error as it stands, in as few writes as the
// system allows; failures are ignored, as for LogLine.
void WriteStderr(std::string_view text);

}  // namespace platform

#endif  // REMOTE_PLATFORM_LOG_H_
