#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wm::helper {

// Reads a descriptor to its end, stopping once more than max bytes came (so a result longer than
// max means too much); none on a read error.
std::optional<std::string> read_to_end(int fd, size_t max = SIZE_MAX);

// Runs a program directly (no shell) with standard input and standard error on the null device,
// waits for it and returns its whole standard output; none when it cannot be started.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

// Runs a program directly with the given standard output (-1: inherited), waits for it and
// returns its exit status, 128 + signal when killed, or none when it cannot be started.
std::optional<int> run_wait(const std::vector<std::string>& argv, int stdout_fd = -1);

// Runs a line through the shell (popen) and returns its whole standard output; none when the
// shell cannot be started.
std::optional<std::string> run_shell(const std::string& line);

}  // namespace wm::helper
