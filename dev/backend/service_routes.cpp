// The service's own endpoints beside the account: the client update offer and the failure mails.

#include <algorithm>

#include "backend/standin_impl.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr std::size_t kMaxRecipients = 5;
constexpr std::size_t kMaxAddress = 254;

// local@domain: no spaces or controls, one "@", a dotted domain whose labels are not empty.
bool is_mail_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddress) return false;
  if (std::ranges::any_of(text, [](unsigned char c) { return c <= ' ' || c == 0x7F; })) {
    return false;
  }
  const auto at = text.find('@');
  if (at == 0 || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view domain = text.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') &&
         !domain.ends_with('.') && domain.find("..") == std::string_view::npos;
}

std::expected<void, ApiRefusal> check_recipients(const Json* recipients) {
  if (!recipients || !recipients->is_array() || recipients->empty()) {
    return std::unexpected(bad_request("请填写至少一个收件人邮箱"));
  }
  if (recipients->size() > kMaxRecipients) {
    return std::unexpected(bad_request("收件人最多 5 个"));
  }
  for (const Json& recipient : *recipients) {
    if (!recipient.is_string() || !is_mail_address(recipient.get<std::string>())) {
      return std::unexpected(bad_request(
          "收件人邮箱格式不正确：" +
          (recipient.is_string() ? recipient.get<std::string>() : dump_json(recipient))));
    }
  }
  return {};
}

}  // namespace

// Open to anyone: which client is newest is no secret.
Outcome BackendStandIn::Impl::update_check(const httplib::Request&) {
  return update_offer;
}

// Nothing is mailed: the stand-in keeps what it would have sent for the tests to read.
Outcome BackendStandIn::Impl::notify_backup_failure(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  if (auto checked = check_recipients(member(*body, "recipients")); !checked) {
    return std::unexpected(checked.error());
  }
  const Json* error = member(*body, "error");
  if (!error || !error->is_string()) return std::unexpected(bad_request("缺少错误信息"));
  Json mail = *body;
  mail["receivedAt"] = iso_time(Clock::now());
  mails.add(std::move(mail));
  kLog.info("failure mail", {{"userId", session->claims.user_id},
                             {"recipients", member(*body, "recipients")->size()}});
  return Json(nullptr);
}

}  // namespace veltrin::dev
