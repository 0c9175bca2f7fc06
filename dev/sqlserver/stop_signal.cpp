/*
 * Lets one raise() end waits on a socket for good: the eventfd's counter is written but not read
 * back, so it stays readable and later waits return false at once.
 */
#include "sqlserver/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace veltrin::dev {

std::expected<StopSignal, std::string> StopSignal::make() {
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event.valid()) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  return StopSignal(std::move(event));
}

void StopSignal::raise() {
  const std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

bool StopSignal::wait_readable(int socket) const {
  pollfd watched[2] = {{socket, POLLIN, 0}, {event_.get(), POLLIN, 0}};
  while (true) {
    const int n = ::poll(watched, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the socket, so a stop wins when both are ready.
    if (n < 0 || (watched[1].revents & POLLIN)) return false;
    if (watched[0].revents) return true;
  }
}

}  // namespace veltrin::dev
