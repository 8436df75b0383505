#pragma once
// Publication consent: approval requests for one exact draft revision and
// account, the publication attempt the user confirms in the desktop app,
// and the durable receipt each attempt leaves on its draft.
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "social/engine.hpp"

namespace vexa::social {

// Whether a draft body can be offered for publication.
Status publishable(const json& body);
// The approval status of one request, judged against its draft now.
Result approval_status(Db& db, const std::string& workspace_id, const std::string& request_id);
// Normalises a receipt and stores it on the draft, only for that attempt.
Status store_receipt(Db& db, const std::string& workspace_id, const std::string& draft_id,
                     const std::string& publish_request_id, const json& receipt);
// The receipt of a publish call that failed with `error`.
json failed_publish_receipt(const std::string& publish_request_id, const std::string& error);

// The operations, on a connection whose workspace is already checked.
Result request_approval(Db& db, const std::string& workspace_id, const json& input, const Invoker& invoke);
Result publish(Db& db, const std::string& workspace_id, const json& input, const Invoker& invoke);
Result receipt(Db& db, const std::string& workspace_id, const json& input, const Invoker& invoke);

}  // namespace vexa::social
