#include "remote/platform/quote.h"
