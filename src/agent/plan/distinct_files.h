// Every file a plan writes is planned once. Two planned files that are one
// file (two agents pointed at one path, or at two names of one file) would
// each be backed up, journaled and replaced in turn, and the rollback of
// either could then never prove the file's old content.
#pragma once

#include <vector>

#include "agent/core/service.h"
#include "agent/plan/plan.h"
#include "base/error.h"

namespace korvex::agent {

// CONFIG_INVALID when two of the files are one file: the same path as the
// platform compares paths, the same existing file (links followed), or
// one file still to be made: below the same existing directory (links
// followed, dangling ones too) under names the platform takes as one.
// Two files of one agent only need distinct targets (a migration reads
// from a source that its own agent may also remove); files of different
// agents share no source or target. No agent file may be one of the
// manager's own files in the state directory either.
Error CheckDistinctFiles(const Service& service, const std::vector<PlannedFile>& files);

}  // namespace korvex::agent
