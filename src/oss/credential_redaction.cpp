/*
 * Replaces credentials in text with a fixed mark, in two independent ways. One goes by field
 * names: field_at tries the known names at a position and gives the bounds of the value behind
 * one, which redact_credential_fields then leaves out of its copy. The other needs no names:
 * redact_secret_values searches for the secret strings themselves, and without_credentials feeds
 * it the ones a client holds.
 */
#include "oss/credential_redaction.h"

#include <array>
#include <optional>
#include <vector>

#include "oss/sign.h"

namespace veltrin {
namespace {

struct FieldName {
  std::string_view name;  // lower case; '-' also matches '_'
  std::string_view value_ends;
};

constexpr std::string_view kTokenEnds = std::string_view("\r\n\"'<&,; \t\0", 11);
// An Authorization header's value holds blanks and commas of its own.
constexpr std::string_view kHeaderEnds = std::string_view("\r\n\"'<&\0", 7);

// Longer names first where one begins another.
constexpr std::array<FieldName, 7> kFieldNames = {{
    {"signatureprovided", kTokenEnds},
    {"signature", kTokenEnds},
    {"security-token", kTokenEnds},
    {"securitytoken", kTokenEnds},
    {"accesskeysecret", kTokenEnds},
    {"access-key-secret", kTokenEnds},
    {"authorization", kHeaderEnds},
}};
constexpr std::string_view kBearer = "bearer";

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Needs at <= text.size(), or the subtraction wraps. The name must be given in lower case, since
// only the text is lowered.
bool name_at(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = ascii_lower(text[at + i]);
    if (c != name[i] && !(name[i] == '-' && c == '_')) return false;
  }
  return true;
}

std::size_t skip(std::string_view text, std::size_t at, std::string_view chars) {
  while (at < text.size() && chars.find(text[at]) != std::string_view::npos)
    ++at;
  return at;
}

// Where the value after a name starts: past quotes and blanks, one of "=", ":" or ">", and
// quotes and blanks again; nullopt when no such separator follows.
std::optional<std::size_t> value_start(std::string_view text, std::size_t at) {
  at = skip(text, at, "\"' \t");
  if (at >= text.size() || std::string_view("=:>").find(text[at]) == std::string_view::npos) {
    return std::nullopt;
  }
  return skip(text, at + 1, "\"' \t");
}

struct Match {
  std::size_t value_begin;
  std::size_t value_end;
};

std::optional<Match> field_at(std::string_view text, std::size_t at) {
  for (const FieldName& field : kFieldNames) {
    if (!name_at(text, at, field.name)) continue;
    const auto begin = value_start(text, at + field.name.size());
    if (!begin) continue;
    // In "signature=abc&x=1" the name fills 0 to 8, so begin is 10 and end is 13, at the "&". A
    // value that runs to the end of the text gives npos, cut to the size.
    const std::size_t end = std::min(text.find_first_of(field.value_ends, *begin), text.size());
    return Match{*begin, end};
  }
  if (name_at(text, at, kBearer)) {
    const std::size_t begin = skip(text, at + kBearer.size(), " \t");
    // Blanks are the separator here; without one, as in "bearers", the word is ordinary text.
    if (begin == at + kBearer.size()) return std::nullopt;
    return Match{begin, std::min(text.find_first_of(kTokenEnds, begin), text.size())};
  }
  return std::nullopt;
}

// The search resumes behind the inserted mark. The secret must not be empty, since an empty one
// would be found at every position.
void replace_all(std::string& text, std::string_view secret) {
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

std::string redact_credential_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto match = field_at(text, i);
    // An empty value gets no mark, so a mark in the result shows that something was taken out.
    if (!match || match->value_end == match->value_begin) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, match->value_begin - i));
    out += kRedacted;
    // The character that ended the value is not part of it; the next round copies it.
    i = match->value_end;
  }
  return out;
}

std::string redact_secret_values(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (const std::string_view secret : secrets) {
    if (secret.size() < kMinSecretSize) continue;
    replace_all(out, secret);
    // The encoded form needs its own pass only when encoding changes something.
    if (const std::string encoded = uri_encode(secret); encoded != secret)
      replace_all(out, encoded);
  }
  return out;
}

OssError without_credentials(const OssClient& client, const OssError& error) {
  std::vector<std::string_view> secrets = {client.access_key_secret(), client.security_token()};
  if (client.auth_token()) secrets.push_back(*client.auth_token());
  return error.with_detail(redact_secret_values(error.detail(), secrets));
}

}  // namespace veltrin
