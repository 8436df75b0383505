#pragma once
// What ties an import to the local records: the local record a source record
// would update, the receipt a commit starts from, and the settling of a
// commit that was interrupted.
#include <string>

#include "core/json_text.hpp"

namespace vexa::source_jobs {

inline constexpr const char* kRecoveryGuidance =
    "No writes were retried. Review a fresh preview for records without a completed save receipt.";

// The records.save receipt key of row `index` of a preview.
std::string save_key(const std::string& preview_id, std::size_t index);

// Null when no local record has the source record's source key, else that
// record's full view.
Result snapshot(const std::string& data_dir, const std::string& workspace_id, const json& record);

// The import receipt with zero counts, taken from the job.
json empty_receipt(const json& job, const std::string& state);

// Counts one successful records.save in an import receipt: as existing or
// created by its importDisposition, and lists it under records.
void count_saved(json& receipt, const json& saved, const json& record);
// Adds one to a receipt's counter (a missing or odd counter counts as 0).
void count_one(json& receipt, const char* counter);

// Rebuilds the receipt of an interrupted commit from the stored save
// receipts, never saving a record again, and stores the job as "partial".
// The job is changed only when the new state was stored.
Status reconcile(const std::string& data_dir, json& job);

}  // namespace vexa::source_jobs
