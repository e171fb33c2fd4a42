#include "remote/platform/bcrypt.h"
