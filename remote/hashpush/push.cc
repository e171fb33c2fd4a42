#include "remote/hashpush/push.h"

namespace hashpush {

// Placeholder until the push lands.
void PushPasswords(const std::vector<password>&) {}

}  // namespace hashpush
