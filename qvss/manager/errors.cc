/*
 * Defines the error values with which the job manager refuses or reports registration, start,
 * stop, lookup and delete requests.
 */
#include "qvss/manager/errors.h"

namespace manager {

const qv::Status errEmptyJobID = qv::NewError("empty job id");
const qv::Status errEmptyJobName = qv::NewError("empty job name");
const qv::Status ErrJobNotFound = qv::NewError("job not found in job manager");
const qv::Status ErrJobIsRunning = qv::NewError("job is running");
const qv::Status ErrJobIsNotRunning = qv::NewError("job is not running");
// A stop returns this when the run it cancelled ended as Success or Error instead.
const qv::Status errJobIsNotStopped = qv::NewError("job is not Stopped");
const qv::Status ErrJobNameExists = qv::NewError("a job with same name already exists");
const qv::Status ErrJobWithSameIDRunning = qv::NewError("a job with same id is running");
// Arises only when the upsert was asked to keep names.
const qv::Status ErrJobWithSameIDNamedOtherwise = qv::NewError("a job with same id exists under another name");

}  // namespace manager
