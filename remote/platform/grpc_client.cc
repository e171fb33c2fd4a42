#include "remote/platform/grpc_client.h"
