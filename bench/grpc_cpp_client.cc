// grpc_cpp_client FILE: hashpush's calls made with the gRPC C++ library, the
// reference client that hashpush is held against.
//
// FILE has one "EMAIL<TAB>HASH" line per call (make_config --lines). One
// insecure channel to 127.0.0.1:5557, one blocking UpdatePassword per line
// in order, each with its own context and no deadline, as a straightforward
// user of the library would write it. A failed call is reported on standard
// error and the run goes on; the exit status is 1 if any call failed.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api.grpc.pb.h"

namespace {

struct Entry {
  std::string email;
  std::string hash;
};

bool ReadEntries(const char* path, std::vector<Entry>* entries) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "grpc_cpp_client: open %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  std::string line;
  int c;
  bool ok = true;
  while ((c = std::getc(file)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      std::fprintf(stderr, "grpc_cpp_client: %s: a line without a tab\n", path);
      ok = false;
      break;
    }
    entries->push_back({line.substr(0, tab), line.substr(tab + 1)});
    line.clear();
  }
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: grpc_cpp_client FILE\n", stderr);
    return 2;
  }
  std::vector<Entry> entries;
  if (!ReadEntries(argv[1], &entries)) {
    return 1;
  }

  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel("127.0.0.1:5557", grpc::InsecureChannelCredentials());
  std::unique_ptr<api::Dex::Stub> stub = api::Dex::NewStub(channel);
  int failures = 0;
  for (const Entry& entry : entries) {
    grpc::ClientContext context;
    api::UpdatePasswordReq request;
    request.set_email(entry.email);
    request.set_new_hash(entry.hash);
    api::UpdatePasswordResp reply;
    grpc::Status status = stub->UpdatePassword(&context, request, &reply);
    if (!status.ok()) {
      std::fprintf(stderr, "grpc_cpp_client: %s: code %d: %s\n",
                   entry.email.c_str(), static_cast<int>(status.error_code()),
                   status.error_message().c_str());
      ++failures;
    } else if (reply.not_found()) {
      std::fprintf(stderr, "grpc_cpp_client: %s: not found\n",
                   entry.email.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
