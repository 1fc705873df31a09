// The bookkeeping of a WriteResult while a transaction runs: the skeleton
// made from the plan, backups recorded and forgotten, files marked
// replaced and agents marked failed.
#pragma once

#include <set>
#include <string>

#include "agent/core/write_result.h"
#include "agent/plan/plan.h"
#include "base/error.h"

namespace korvex::agent {

// One status per kind of the plan, in order, with one file status per
// agent file of that kind; the state change from the last-applied file.
WriteResult ResultForPlan(const WritePlan& plan, std::string transaction_id);

// A backup made for the file: the state backup for the last-applied
// record, else the agent's backups and the file status's backup path.
void AppendAgentBackup(WriteResult& result, const PlannedFile& file, const std::string& backup_path);
// Forgets every backup of the result.
void ClearResultBackups(WriteResult& result);
// Keeps only the backups in `kept` (still on disk), in their order.
void RetainResultBackups(WriteResult& result, const std::set<std::string>& kept);

// The file was replaced (or deleted) and read back.
void MarkPlannedFileReplaced(WriteResult& result, const PlannedFile& file);
// Every agent failed with the code of err's first OperationError (or none).
void MarkResultFailure(WriteResult& result, const Error& err);

}  // namespace korvex::agent
