/*
 * Builds an Error's text and codes. text prefers the context and falls back to the number;
 * fromErrno pairs the mapped errc code with the caller's text and the system message.
 */
#include "platform/base/result.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string Error::text() const {
  // A set context wins whatever the code. Without one, kTimeout gives "error 1460".
  if (!context.empty()) return context;
  return "error " + std::to_string(code);
}

std::string Error::systemText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : "error " + std::to_string(err);
}

uint32_t Error::codeFromErrno(int err) {
  switch (err) {
    case ENOENT: return errc::kNotFound;
    case ENOTDIR: return errc::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return errc::kAccessDenied;
    case EBADF: return errc::kBadHandle;
    case ENOMEM: return errc::kNotEnoughMemory;
    case EWOULDBLOCK: return errc::kSharingViolation;
    case EEXIST: return errc::kFileExists;
    case EINVAL:
    case ENAMETOOLONG: return errc::kBadParameter;
    case ENOSPC:
    case EDQUOT: return errc::kDiskFull;
    case ETIMEDOUT: return errc::kTimeout;
    // A missing process is reported like a missing file, with kNotFound (2).
    case ESRCH: return errc::kNotFound;
    // Any errno not listed, EIO for one, becomes kBadParameter (87).
    default: return errc::kBadParameter;
  }
}

Error Error::fromErrno(int err, std::string_view what) {
  return Error(codeFromErrno(err), std::string(what) + ": " + systemText(err));
}

}  // namespace platform
