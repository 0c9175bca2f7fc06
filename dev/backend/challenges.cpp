/*
 * Keeps second-factor tokens and last send times in two maps, with the caller passing in the
 * current time. Expired tokens are dropped only when another is issued, so a check must compare
 * the expiry itself.
 */
#include "backend/challenges.h"

#include <iterator>

#include "backend/api_json.h"

namespace veltrin::dev {

std::string Challenges::issue(const std::string& user_id, Clock::time_point now) {
  std::erase_if(tokens_, [now](const auto& entry) { return entry.second.expires <= now; });
  std::string token = random_hex(24);
  tokens_[token] = {user_id, now + kChallengeLifetime};
  return token;
}

bool Challenges::valid(const std::string& token, const std::string& user_id,
                       Clock::time_point now) {
  auto found = tokens_.find(token);
  return found != tokens_.end() && found->second.user_id == user_id && found->second.expires > now;
}

bool Challenges::claim_send(const std::string& user_id, Clock::time_point now) {
  // try_emplace leaves an earlier time as it was, so a refused request does not lengthen the wait:
  // after asking at 0 s and 59 s, the account may ask again at 60 s.
  auto [entry, fresh] = last_send_.try_emplace(user_id, now);
  if (fresh) return true;
  if (now - entry->second < kChallengeResendWait) return false;
  entry->second = now;
  return true;
}

}  // namespace veltrin::dev
