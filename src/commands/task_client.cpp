/*
 * Builds a backup task's storage client. Its stop test shares ownership of the cancel flag, so the
 * flag outlives the client, and with_quit lets quitting be told from a cancel.
 */
#include "commands/task_client.h"

namespace veltrin {

std::shared_ptr<const OssClient> make_task_client(AppContext& app, StsInput sts,
                                                  std::shared_ptr<std::atomic<bool>> cancelled) {
  std::stop_token quitting = app.runtime.stop_token();
  return std::make_shared<OssClient>(
      OssClient::create(std::move(sts))
          .with_device_signer(make_device_signer(app.settings))
          .with_stop([cancelled, quitting] { return *cancelled || quitting.stop_requested(); })
          .with_quit([quitting] { return quitting.stop_requested(); }));
}

}  // namespace veltrin
