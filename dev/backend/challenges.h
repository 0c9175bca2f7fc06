#pragma once

#include <chrono>
#include <map>
#include <string>

namespace veltrin::dev {

inline constexpr std::chrono::seconds kChallengeLifetime{300};
// How soon an account may ask for another second-factor code.
inline constexpr std::chrono::seconds kChallengeResendWait{60};

// The second-factor tokens the service handed out and when each account last asked for a code.
// Not safe for concurrent use: the service serialises its calls.
class Challenges {
 public:
  using Clock = std::chrono::system_clock;

  // A new token of the account, valid for kChallengeLifetime.
  std::string issue(const std::string& user_id, Clock::time_point now);
  // True while the token is unexpired and the account's; it may be used any number of times.
  bool valid(const std::string& token, const std::string& user_id, Clock::time_point now);
  // False when the account asked within kChallengeResendWait; otherwise notes the request.
  bool claim_send(const std::string& user_id, Clock::time_point now);

 private:
  struct Issued {
    std::string user_id;
    Clock::time_point expires;
  };
  std::map<std::string, Issued> tokens_;
  std::map<std::string, Clock::time_point> last_send_;
};

}  // namespace veltrin::dev
