#pragma once
// The integration companion bridge: every Google and Instagram operation is
// one call of a fresh vexa-integrations process that sits beside the server's
// executable, with a bounded request, a bounded reply and a deadline.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json_text.hpp"

namespace vexa::integrations {

// The compact request text may be at most this long (its newline not counted).
inline constexpr std::size_t kRequestLimit = 65536;
// Replies: image previews carry the image, everything else stays small.
inline constexpr std::size_t kReplyLimit = 1048576;
inline constexpr std::size_t kPreviewReplyLimit = 12 * 1024 * 1024;

std::size_t reply_limit(const std::string& operation);

// Starts the companion from `resource_dir`, sends {"input","operation"} and
// answers the reply's value or one message. Waits 330 s for "auth.login" and
// 45 s for everything else.
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& operation, json input);

Result dispatch_with_timeout(const std::string& resource_dir, const std::string& data_dir, const std::string& operation,
                             json input, std::chrono::milliseconds timeout);

// The fixed sentence for a context search configuration fault named in a
// failed reply's `error`, or nothing when `error` names none.
std::optional<std::string> context_configuration_message(const json& error);

// One started companion; it leads its own process group, so `pid` is also
// the group id. The zombie of an exited companion is kept until `reap`, so
// the group id cannot be reused while the group is still being signalled.
struct Child {
  pid_t pid = -1;
  bool exited = false;  // seen exited, not yet necessarily reaped
  bool reaped = false;
  int status = 0;  // wait status once exited
  // Polls without blocking and without reaping; false when the query failed.
  bool poll();
  // Collects the exited child's status for good.
  void reap();
};

// Stops the companion and everything in its process group, then reaps it.
void terminate_group(Child& child);

// The process groups of companions that are running now.
struct Groups {
  std::mutex mutex;
  std::set<int32_t> ids;
};
Groups& active_groups();

}  // namespace vexa::integrations
