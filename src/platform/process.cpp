// The backend-independent parts of process.h; Close is the backends' own.
#include "platform/process.h"

#include <utility>

namespace korvex::platform {

const Error ErrProcessNotFound = Error::New("process not found");

ProcessQuery::ProcessQuery(ProcessQuery&& other) noexcept
    : pid_(other.pid_), handle_(std::exchange(other.handle_, -1)) {}

ProcessQuery& ProcessQuery::operator=(ProcessQuery&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessQuery::~ProcessQuery() { Close(); }

}  // namespace korvex::platform
