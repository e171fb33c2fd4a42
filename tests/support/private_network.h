// Keeps the tests that use the provider's fixed port away from anything else
// on the machine: the test process moves into a network namespace of its own
// before any test runs, so 127.0.0.1:5557 there is ours alone.

#ifndef TESTS_SUPPORT_PRIVATE_NETWORK_H_
#define TESTS_SUPPORT_PRIVATE_NETWORK_H_

#include <string>

namespace testsupport {

// Moves the calling process into a new network namespace with its loopback
// up: directly as root, through a user namespace otherwise. Must run before
// any thread starts. Returns false, changing nothing, where the machine
// allows neither.
bool EnterPrivateNetwork();

// Whether this process runs in the private namespace made above.
bool InPrivateNetwork();

// Empty when the tests may use 127.0.0.1:5557: either the namespace is
// private, or nothing listens on the port. Otherwise the reason to skip.
std::string ProviderPortUnusableReason();

}  // namespace testsupport

// Skips the current test when the provider's port could reach a real one.
#define REQUIRE_PROVIDER_PORT()                                        \
  do {                                                                 \
    std::string reason_ = ::testsupport::ProviderPortUnusableReason(); \
    if (!reason_.empty()) {                                            \
      GTEST_SKIP() << reason_;                                         \
    }                                                                  \
  } while (0)

#endif  // TESTS_SUPPORT_PRIVATE_NETWORK_H_
