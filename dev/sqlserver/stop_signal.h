#pragma once

#include <expected>
#include <string>

#include "util/file_io.h"

namespace veltrin::dev {

// Wakes a thread that waits on a socket when the stand-in stops; shutdown() does not wake a
// UDP socket's receive, so both servers wait on this and their socket together.
class StopSignal {
 public:
  static std::expected<StopSignal, std::string> make();

  void raise();
  // Waits until `socket` is readable (true) or the signal is raised (false).
  bool wait_readable(int socket) const;

 private:
  explicit StopSignal(UniqueFd event) : event_(std::move(event)) {}
  UniqueFd event_;
};

}  // namespace veltrin::dev
