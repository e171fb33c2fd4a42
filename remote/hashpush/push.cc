#include "remote/hashpush/push.h"

#include <string>
#include <string_view>
#include <vector>

#include "remote/hashpush/api.pb.h"
#include "remote/platform/grpc_client.h"
#include "remote/platform/log.h"
#include "remote/platform/quote.h"

namespace hashpush {
namespace {

constexpr std::string_view kProviderTarget = "127.0.0.1:5557";
constexpr std::string_view kUpdatePasswordMethod = "/api.Dex/UpdatePassword";

}  // namespace

void PushPasswords(const std::vector<password>& entries) {
  auto channel = platform::GrpcChannel::Create(kProviderTarget);
  if (!channel) {
    // The trailing blank belongs to the established wording; keep it byte
    // for byte.
    platform::LogFatal("failed creating dex client: " + channel.error() + " ");
  }

  for (const password& entry : entries) {
    const std::string_view email = entry.Email;
    const std::string_view hash = entry.Hash;

    // A fresh request each time, so nothing of one entry can leak into the
    // next; new_username stays unset and so never reaches the wire.
    api::UpdatePasswordReq request;
    request.set_email(email.data(), email.size());
    request.set_new_hash(hash.data(), hash.size());
    api::UpdatePasswordResp reply;

    auto called = (*channel)->UnaryCall(kUpdatePasswordMethod, request, &reply);
    if (!called) {
      platform::LogLine("failed update password for " + platform::Quote(email) +
                        ": " + platform::RenderRpcError(called.error()));
      continue;
    }
    // A not_found reply means nothing was changed; reporting it as success
    // would hide an account that is missing at the provider.
    if (reply.not_found()) {
      platform::LogLine("failed update password for " + platform::Quote(email) +
                        ": not found");
    }
  }
  // Nothing to say goodbye to: the connection closes with the channel, and
  // main returns right after, so closing it here or at exit is one moment.
}

}  // namespace hashpush
