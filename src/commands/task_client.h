#pragma once

#include <atomic>
#include <memory>

#include "commands/sts_input.h"
#include "context/app_context.h"
#include "oss/oss_client.h"

namespace veltrin {

// A backup task's own storage client: device-signed uploads, and transfers that stop when the
// task is cancelled or the program quits.
std::shared_ptr<const OssClient> make_task_client(AppContext& app, StsInput sts,
                                                  std::shared_ptr<std::atomic<bool>> cancelled);

}  // namespace veltrin
