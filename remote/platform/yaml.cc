#include "remote/platform/yaml.h"
