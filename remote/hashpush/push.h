// The password push: one UpdatePassword call to the identity provider on
// 127.0.0.1:5557 for each entry, in list order, over one connection.

#ifndef REMOTE_HASHPUSH_PUSH_H_
#define REMOTE_HASHPUSH_PUSH_H_

#include <vector>

#include "remote/hashpush/config.h"

namespace hashpush {

// Sends every entry's Email and Hash, one call after the other, and logs one
// line for each call that fails. Ends the process with status 1 only when
// the client connection can't be created.
void PushPasswords(const std::vector<password>& entries);

}  // namespace hashpush

#endif  // REMOTE_HASHPUSH_PUSH_H_
