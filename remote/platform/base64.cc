#include "remote/platform/base64.h"
