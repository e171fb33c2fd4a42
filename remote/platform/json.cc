#include "remote/platform/json.h"
