#pragma once
// The write side of source import: committing a reviewed preview, reading a
// job's receipt and cancelling a preview or a running commit.
#include <string>

#include "core/json_text.hpp"
#include "sources/source_preview.hpp"

namespace vexa::source_jobs {

inline constexpr const char* kSaveFailed =
    "Local source record could not be saved. Review a fresh preview before retrying.";

// Each runs after the shared entry checked the workspace `workspace_id`.
Result imports_commit(const std::string& data_dir, const std::string& workspace_id, const json& input,
                      const Invoker& invoke);
Result imports_status(const std::string& data_dir, const std::string& workspace_id, const json& input);
Result imports_cancel(const std::string& data_dir, const std::string& workspace_id, const json& input);

}  // namespace vexa::source_jobs
