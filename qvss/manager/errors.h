// Error values of the local job manager. Callers (the job service, cluster
// mode) compare against them with qv::Is, never by text.
#pragma once

#include "qv/status.h"

namespace manager {

extern const qv::Status errEmptyJobID;            // "empty job id"
extern const qv::Status errEmptyJobName;          // "empty job name"
extern const qv::Status ErrJobNotFound;           // "job not found in job manager"
extern const qv::Status ErrJobIsRunning;          // "job is running"
extern const qv::Status ErrJobIsNotRunning;       // "job is not running"
extern const qv::Status errJobIsNotStopped;       // "job is not Stopped"
extern const qv::Status ErrJobNameExists;         // "a job with same name already exists"
extern const qv::Status ErrJobWithSameIDRunning;  // "a job with same id is running"
// "a job with same id exists under another name": an upsert that keeps
// names met the job of its id under another name.
extern const qv::Status ErrJobWithSameIDNamedOtherwise;

}  // namespace manager
